/*
 * Parses a tar archive from a Reader one entry at a time. next first skips whatever content and
 * padding of the previous entry the caller left unread, then reads 512-byte header blocks. It
 * folds PAX extended records ('x') and GNU long names and links ('L', 'K') into the next real
 * entry and returns that entry's header. read then yields only that entry's content, bounded by
 * remain_. A global PAX header comes back as an entry of its own; two zero blocks, or a clean end
 * of the stream at a block boundary, end the archive.
 */
#include "oci/tar.h"

#include <charconv>
#include <climits>
#include <cstring>
#include <map>
#include <optional>

#include "common/text.h"

namespace kiv::oci {

namespace {

constexpr size_t blockSize = 512;
constexpr int64_t kMaxSpecialSize = 1 << 20;  // PAX records and GNU long names
// Leaves room for up to 511 bytes of padding, so remain_ + pad_ in next can never overflow
// int64_t.
constexpr int64_t kMaxEntrySize = INT64_MAX - int64_t(blockSize);

Error badHeader() { return Error("invalid tar header"); }

// No bounds check: callers pass the fixed offsets of a 512-byte header block.
std::string_view field(const char* b, size_t off, size_t len) { return std::string_view(b + off, len); }

// Text up to the first NUL.
std::string cString(std::string_view f) {
    // A field without a NUL is used whole, as when a name fills all 100 bytes.
    auto z = f.find('\0');
    return std::string(z == std::string_view::npos ? f : f.substr(0, z));
}

// Spaces and NULs are trimmed at both ends and an all-blank field reads as 0; "0000644\0" gives
// 420. Non-octal text or a value above INT64_MAX is refused.
bool parseOctal(std::string_view f, int64_t& out) {
    while (!f.empty() && (f.front() == ' ' || f.front() == '\0')) f.remove_prefix(1);
    while (!f.empty() && (f.back() == ' ' || f.back() == '\0')) f.remove_suffix(1);
    if (f.empty()) {
        out = 0;
        return true;
    }
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), v, 8);
    if (ec != std::errc() || p != f.data() + f.size() || v > uint64_t(INT64_MAX)) return false;
    out = int64_t(v);
    return true;
}

// Octal, or base-256 when the first byte has its high bit set (negative when the next bit is set too).
bool parseNumeric(std::string_view f, int64_t& out) {
    // In base-256 the 0x80 marker is dropped. With 0x40 also set, every byte is inverted and the
    // result is ~x, so a field of all 0xff bytes gives -1.
    if (!f.empty() && (uint8_t(f[0]) & 0x80)) {
        uint8_t inv = (uint8_t(f[0]) & 0x40) ? 0xff : 0x00;
        uint64_t x = 0;
        for (size_t i = 0; i < f.size(); i++) {
            uint8_t c = uint8_t(f[i]) ^ inv;
            if (i == 0) c &= 0x7f;
            // Refuses before shifting whenever a significant bit would be lost; the check at 457
            // keeps x within int64_t.
            if (x >> 56) return false;
            x = x << 8 | c;
        }
        if (x >> 63) return false;
        out = inv ? ~int64_t(x) : int64_t(x);
        return true;
    }
    return parseOctal(f, out);
}

bool parseDecimal(std::string_view s, int64_t& out) {
    if (s.empty()) return false;
    // from_chars also takes a leading '-'; trailing text of any kind fails the parse.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
    return ec == std::errc() && p == s.data() + s.size();
}

// "seconds[.fraction]", possibly negative.
bool parsePAXTime(std::string_view s, int64_t& sec, long& nsec) {
    std::string_view whole = s, frac;
    if (auto dot = s.find('.'); dot != std::string_view::npos) {
        whole = s.substr(0, dot);
        frac = s.substr(dot + 1);
    }
    // The sign comes from the text, since "-0.5" parses its whole part as 0: nsec becomes
    // -500000000 and is then normalised to sec -1, nsec 500000000.
    bool neg = whole.starts_with('-');
    if (!parseDecimal(whole, sec)) return false;
    if (frac.empty()) {
        nsec = 0;
        return true;
    }
    // At most nine fraction digits are kept and right-padded, so ".25" gives 250000000; longer
    // fractions are truncated but must still be all digits.
    std::string digits(frac.substr(0, 9));
    for (char c : frac)
        if (c < '0' || c > '9') return false;
    digits.resize(9, '0');
    nsec = std::stol(digits);
    if (neg) nsec = -nsec;
    if (nsec < 0) {
        sec -= 1;
        nsec += 1000000000L;
    }
    return true;
}

// Records "LEN KEY=VALUE\n", LEN counting the whole record.
bool parsePAX(std::string_view s, std::map<std::string, std::string>& out) {
    while (!s.empty()) {
        auto sp = s.find(' ');
        if (sp == std::string_view::npos) return false;
        int64_t n = 0;
        // LEN must exceed its own digits plus the space and fit in what is left: "11 path=ab\n"
        // has sp 2 and n 11, so rec is the eight bytes "path=ab\n".
        if (!parseDecimal(s.substr(0, sp), n) || n <= int64_t(sp) + 1 || n > int64_t(s.size())) return false;
        std::string_view rec = s.substr(sp + 1, size_t(n) - sp - 1);
        s.remove_prefix(size_t(n));
        if (rec.empty() || rec.back() != '\n') return false;
        rec.remove_suffix(1);
        auto eq = rec.find('=');
        if (eq == std::string_view::npos || eq == 0) return false;
        std::string key(rec.substr(0, eq)), val(rec.substr(eq + 1));
        // Only these name keys refuse an embedded NUL. A repeated key keeps its last value.
        if ((key == "path" || key == "linkpath" || key == "uname" || key == "gname") &&
            val.find('\0') != std::string::npos)
            return false;
        out[key] = val;
    }
    return true;
}

bool zeroBlock(const char* b) {
    for (size_t i = 0; i < blockSize; i++)
        if (b[i]) return false;
    return true;
}

bool checksumOK(const char* b) {
    int64_t want = 0;
    if (!parseOctal(field(b, 148, 8), want)) return false;
    int64_t u = 0, s = 0;
    for (size_t i = 0; i < blockSize; i++) {
        // The checksum field itself counts as eight spaces. Both unsigned and signed byte sums are
        // accepted.
        char c = (i >= 148 && i < 156) ? ' ' : b[i];
        u += uint8_t(c);
        s += int8_t(c);
    }
    return want == u || want == s;
}

enum class Format { V7, USTAR, STAR, GNU };

// "ustar\0" with "tar\0" at 508 is the layout with a 131-byte prefix; "ustar " plus " \0" is GNU;
// anything else is V7, which has no device numbers or prefix.
Format formatOf(const char* b) {
    auto magic = field(b, 257, 6);
    if (magic == std::string_view("ustar\0", 6))
        return field(b, 508, 4) == std::string_view("tar\0", 4) ? Format::STAR : Format::USTAR;
    if (magic == "ustar " && field(b, 263, 2) == std::string_view(" \0", 2)) return Format::GNU;
    return Format::V7;
}

// These types carry no content, so next sets their size to 0 whatever the header says.
bool headerOnly(char t) { return t == '1' || t == '2' || t == '3' || t == '4' || t == '5' || t == '6'; }

}  // namespace

Result<> TarReader::skip(int64_t n) {
    char buf[16384];
    while (n > 0) {
        // Reads in 16 KiB chunks; the stream ending before n bytes is an error.
        auto k = r_.read(buf, size_t(std::min<int64_t>(n, sizeof buf)));
        if (!k) return std::unexpected(k.error());
        if (*k == 0) return fail("unexpected EOF");
        n -= int64_t(*k);
    }
    return {};
}

Result<std::string> TarReader::readSpecial(int64_t size) {
    if (size < 0 || size > kMaxSpecialSize) return fail("tar header field too long");
    std::string data(size_t(size), '\0');
    if (auto r = readFull(r_, data.data(), data.size()); !r) return std::unexpected(r.error());
    // (-size) & 511 pads to the next block: a size of 700 skips 324 more bytes, ending at 1024.
    if (auto r = skip((-size) & 511); !r) return std::unexpected(r.error());
    return data;
}

Result<size_t> TarReader::read(char* buf, size_t n) {
    // Returns 0 once the entry's content is used up, leaving the padding for next. Running out of
    // input earlier is an error, not a short entry.
    if (remain_ == 0 || n == 0) return size_t(0);
    auto k = r_.read(buf, size_t(std::min<int64_t>(int64_t(n), remain_)));
    if (!k) return std::unexpected(k.error());
    if (*k == 0) return fail("unexpected EOF");
    remain_ -= int64_t(*k);
    return k;
}

Result<bool> TarReader::next(TarHeader& h) {
    // The caller need not read an entry to its end; the rest and its padding are skipped here.
    if (auto r = skip(remain_ + pad_); !r) return std::unexpected(r.error());
    remain_ = pad_ = 0;

    // These gather across special headers within this call only and apply to the next real entry.
    std::map<std::string, std::string> pax;
    std::optional<std::string> longName, longLink;
    char b[blockSize];
    for (;;) {
        // A clean end of the stream between entries ends the archive.
        auto first = r_.read(b, blockSize);
        if (!first) return std::unexpected(first.error());
        // A stream ending exactly between blocks ends the archive even without zero blocks; a
        // partial block is completed or fails with "unexpected EOF".
        if (*first == 0) return false;
        if (*first < blockSize) {
            if (auto r = readFull(r_, b + *first, blockSize - *first); !r) return std::unexpected(r.error());
        }
        if (zeroBlock(b)) {
            auto second = r_.read(b, blockSize);
            if (!second) return std::unexpected(second.error());
            if (*second == 0) return false;
            if (*second < blockSize) {
                if (auto r = readFull(r_, b + *second, blockSize - *second); !r) return std::unexpected(r.error());
            }
            // A zero block may end the stream or be followed by a second one; a header after a
            // single zero block is refused.
            if (zeroBlock(b)) return false;
            return std::unexpected(badHeader());
        }
        if (!checksumOK(b)) return std::unexpected(badHeader());
        Format format = formatOf(b);

        TarHeader e;
        e.typeflag = b[156];
        e.name = cString(field(b, 0, 100));
        e.linkname = cString(field(b, 157, 100));
        bool ok = parseNumeric(field(b, 100, 8), e.mode) && parseNumeric(field(b, 108, 8), e.uid) &&
                  parseNumeric(field(b, 116, 8), e.gid) && parseNumeric(field(b, 124, 12), e.size) &&
                  parseNumeric(field(b, 136, 12), e.mtimeSec);
        if (format != Format::V7)
            ok = ok && parseNumeric(field(b, 329, 8), e.devmajor) && parseNumeric(field(b, 337, 8), e.devminor);
        if (!ok || e.size < 0) return std::unexpected(badHeader());
        // GNU headers use these bytes for other fields, so only USTAR and STAR prefixes are joined
        // to the name with '/'.
        if (format == Format::USTAR || format == Format::STAR) {
            std::string prefix = cString(field(b, 345, format == Format::STAR ? 131 : 155));
            if (!prefix.empty()) e.name = prefix + "/" + e.name;
        }

        switch (e.typeflag) {
        case 'x':
        case 'g': {
            auto data = readSpecial(e.size);
            if (!data) return std::unexpected(data.error());
            std::map<std::string, std::string> recs;
            if (!parsePAX(*data, recs)) return std::unexpected(badHeader());
            // Its records are parsed only to validate them. The returned header holds just
            // typeflag, name and size 0, and any PAX or long-name data gathered before it is
            // dropped.
            if (e.typeflag == 'g') {
                // A global header is an entry of its own; nothing of it applies to later entries.
                h = TarHeader{};
                h.typeflag = 'g';
                h.name = e.name;
                h.size = 0;
                return true;
            }
            // A later 'x' header overrides keys from an earlier one.
            for (auto& [k, v] : recs) pax[k] = v;
            continue;
        }
        case 'L':
        case 'K': {
            auto data = readSpecial(e.size);
            if (!data) return std::unexpected(data.error());
            (e.typeflag == 'L' ? longName : longLink) = cString(*data);
            continue;
        }
        default:
            break;
        }

        // PAX records are applied last, so they win over GNU long names, which in turn win over
        // the header fields.
        if (longName) e.name = *longName;
        if (longLink) e.linkname = *longLink;
        for (auto& [k, v] : pax) {
            bool good = true;
            if (k == "path") e.name = v;
            else if (k == "linkpath") e.linkname = v;
            else if (k == "size") good = parseDecimal(v, e.size) && e.size >= 0;
            else if (k == "uid") good = parseDecimal(v, e.uid);
            else if (k == "gid") good = parseDecimal(v, e.gid);
            else if (k == "mtime") good = parsePAXTime(v, e.mtimeSec, e.mtimeNsec);
            else if (k.starts_with("GNU.sparse.")) return fail("sparse files are not supported: " + e.name);
            if (!good) return std::unexpected(badHeader());
        }

        // Content and padding must stay countable: a size near 2^63 would wrap the skip past it.
        if (e.size > kMaxEntrySize) return fail("tar entry " + quote(e.name) + ": size " + std::to_string(e.size) + " is too large");
        int64_t data = e.size;
        // The byte at 482 marks old GNU sparse extension blocks after the header; each block's
        // byte at 504 says whether another follows. These blocks are read and discarded, and data
        // keeps e.size.
        if (e.typeflag == 'S' && format == Format::GNU && b[482] != 0) {
            // Old GNU sparse: extension blocks of the sparse map come before the data.
            char ext[blockSize];
            do {
                if (auto r = readFull(r_, ext, blockSize); !r) return std::unexpected(r.error());
            } while (ext[504] != 0);
        }
        // An old '\0' type becomes a directory when the name ends in '/', otherwise a regular
        // file.
        if (e.typeflag == '\0') e.typeflag = e.name.ends_with('/') ? '5' : '0';
        if (headerOnly(e.typeflag)) data = 0;
        e.size = data;
        remain_ = data;
        // Same padding rule as readSpecial: data 1 gives pad_ 511, and data 0 gives 0.
        pad_ = (-data) & 511;
        h = std::move(e);
        return true;
    }
}

}  // namespace kiv::oci
