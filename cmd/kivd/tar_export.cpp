/*
 * Streams a tar archive of given absolute paths to a connection as data frames. writeTar sorts the
 * paths and feeds each to a TarWriter, which lstats it, builds its header blocks with
 * tarHeaderBlocks, copies regular file contents through a 256 KiB buffer and hands each full
 * buffer to the sink; close adds the two-zero-block end marker and flushes. A header is a single
 * ustar block when every field fits, otherwise a pax 'x' block of records carrying the long,
 * non-ASCII or out-of-range values followed by an ASCII-only ustar block. A file with several hard
 * links is stored once, later names becoming type '1' links to the first name written.
 */
#include "cmd/kivd/tar_export.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cmd/kivd/conn.h"
#include "cmd/kivd/files.h"
#include "common/fs.h"
#include "common/path.h"
#include "proto/frame.h"

namespace kivd {

namespace {

constexpr size_t kBlock = 512;
constexpr size_t kBufSize = 256 * 1024;

// Field offsets and sizes of the ustar header.
struct Field {
    size_t off, len;
};
constexpr Field kName{0, 100}, kMode{100, 8}, kUid{108, 8}, kGid{116, 8}, kSize{124, 12}, kMtime{136, 12},
    kChksum{148, 8}, kType{156, 1}, kLinkname{157, 100}, kMagic{257, 6}, kVersion{263, 2}, kUname{265, 32},
    kGname{297, 32}, kDevMajor{329, 8}, kDevMinor{337, 8}, kPrefix{345, 155};

bool isASCII(std::string_view s) {
    // NUL counts as non-ASCII because header text fields end at a NUL and could not hold it.
    return std::all_of(s.begin(), s.end(), [](char c) { return c != 0 && (unsigned char)c < 0x80; });
}

std::string toASCII(std::string_view s) {
    // Bytes are dropped, not replaced, so the result can be shorter than the input.
    std::string out;
    for (char c : s)
        if (c != 0 && (unsigned char)c < 0x80) out += c;
    return out;
}

// A field of n bytes holds n-1 octal digits and a NUL, so an 8-byte uid tops out at 8^7-1 =
// 2097151 and a 12-byte size must stay below 8^11; from 22 bytes on every non-negative int64 fits,
// and the shortcut keeps the shift below 63 bits.
bool fitsOctal(size_t fieldLen, int64_t x) { return x >= 0 && (fieldLen >= 22 || x < (int64_t(1) << ((fieldLen - 1) * 3))); }

void putString(char* blk, Field f, std::string_view s) {
    // A value of exactly len bytes fills the field with no NUL, which ustar readers accept.
    std::memcpy(blk + f.off, s.data(), std::min(s.size(), f.len));
    if (s.size() < f.len) blk[f.off + s.size()] = 0;
    // Readers that take a trailing slash in the name field for a folder must not see one there on a
    // file whose full name (in a pax record) has none.
    if (s.size() > f.len && blk[f.off + f.len - 1] == '/') {
        // Example: if the cut falls so that bytes 98 and 99 are both '/', n steps back to 98 and
        // the NUL lands there, removing every trailing slash.
        size_t n = f.len - 1;
        while (n > 0 && s[n - 1] == '/') --n;
        blk[f.off + n] = 0;
    }
}

// Zero-padded octal with a closing NUL; a value that does not fit is written as 0.
void putOctal(char* blk, Field f, int64_t x) {
    if (!fitsOctal(f.len, x)) x = 0;
    char digits[32];
    // Width len-1 zero-pads to a fixed size: mode 0644 in the 8-byte mode field becomes "0000644"
    // plus NUL.
    int n = std::snprintf(digits, sizeof digits, "%0*llo", int(f.len - 1), (unsigned long long)x);
    putString(blk, f, std::string_view(digits, size_t(n)));
}

void finishBlock(char* blk) {
    std::memcpy(blk + kMagic.off, "ustar\0", 6);
    std::memcpy(blk + kVersion.off, "00", 2);
    // The checksum is summed with its own field read as eight spaces, as ustar defines it.
    std::memset(blk + kChksum.off, ' ', kChksum.len);
    unsigned sum = 0;
    for (size_t i = 0; i < kBlock; ++i) sum += (unsigned char)blk[i];
    // Six digits and a NUL then a space; the largest sum, 512 * 255 = 130560, is below 8^6, so it
    // always fits.
    putOctal(blk, {kChksum.off, 7}, sum);
    blk[kChksum.off + 7] = ' ';
}

// The prefix/name split of ustar for a long ASCII name.
bool splitUstar(std::string_view name, std::string_view& prefix, std::string_view& suffix) {
    size_t length = name.size();
    // Only names longer than 100 bytes and fully ASCII are split; shorter names go into the name
    // field whole.
    if (length <= kName.len || !isASCII(name)) return false;
    // The split slash may be at most at index 155, since the prefix holds 155 bytes; for a shorter
    // name a trailing slash is excluded so a folder is not split at its own final '/'.
    if (length > kPrefix.len + 1) length = kPrefix.len + 1;
    else if (name[length - 1] == '/') --length;
    auto i = name.substr(0, length).rfind('/');
    // A slash at index 0 would leave an empty prefix, which readers cannot tell from no prefix.
    if (i == std::string_view::npos || i == 0) return false;
    size_t nlen = name.size() - i - 1;
    // Example: a 120-byte name whose last slash is at index 30 gives a 30-byte prefix and an
    // 89-byte suffix, both within bounds.
    if (nlen > kName.len || nlen == 0 || i > kPrefix.len) return false;
    prefix = name.substr(0, i);
    suffix = name.substr(i + 1);
    return true;
}

std::string paxTime(int64_t sec, int64_t nsec) {
    // A whole second is written as a bare integer with no fraction.
    if (nsec == 0) return std::to_string(sec);
    std::string sign;
    if (sec < 0) {
        sign = "-";
        // Pax times are a signed decimal, so a negative time with a fraction is rebuilt: sec -2
        // with nsec 500000000 is -1.5 s and becomes "-1.5".
        sec = -(sec + 1);
        nsec = 1000000000 - nsec;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s%lld.%09lld", sign.c_str(), (long long)sec, (long long)nsec);
    std::string s = buf;
    while (s.back() == '0') s.pop_back();
    return s;
}

std::string paxRecord(const std::string& k, const std::string& v) {
    // The length prefix counts its own digits, so it is first estimated from the rest; e.g. key
    // "path" with a 94-byte value gives 101 plus 3 digits = 104, and "104 path=...\n" is indeed
    // 104 bytes.
    size_t size = k.size() + v.size() + 3;
    size += std::to_string(size).size();
    std::string rec = std::to_string(size) + " " + k + "=" + v + "\n";
    // When adding the digits pushes the count into one more digit (98 + 2 = 100, but "100" has 3
    // digits), the length is recomputed once from the built record.
    if (rec.size() != size) rec = std::to_string(rec.size()) + " " + k + "=" + v + "\n";
    return rec;
}

void templateBlock(char* blk, const TarHeader& h, bool ascii) {
    // With ascii set the strings lose non-ASCII bytes, since the pax records before this block
    // carry the full values; numeric fields that do not fit are written as 0 by putOctal.
    auto str = [&](Field f, const std::string& s) { putString(blk, f, ascii ? toASCII(s) : s); };
    blk[kType.off] = h.type;
    str(kName, h.name);
    str(kLinkname, h.linkname);
    putOctal(blk, kMode, h.mode);
    putOctal(blk, kUid, h.uid);
    putOctal(blk, kGid, h.gid);
    putOctal(blk, kSize, h.size);
    putOctal(blk, kMtime, h.mtimeSec);
    putString(blk, kUname, "");
    putString(blk, kGname, "");
    putOctal(blk, kDevMajor, 0);
    putOctal(blk, kDevMinor, 0);
}

std::string paxHeaderName(const std::string& name) {
    // Names the pax block "dir/PaxHeaders.0/file", e.g. "x/y" gives "x/PaxHeaders.0/y" and folder
    // "a/b/" gives "a/b/PaxHeaders.0", cleaned, reduced to ASCII and cut to the 100-byte name
    // field.
    auto slash = name.rfind('/');
    std::string dir = slash == std::string::npos ? "" : name.substr(0, slash + 1);
    std::string file = slash == std::string::npos ? name : name.substr(slash + 1);
    std::string joined = dir;
    if (!joined.empty() && joined.back() != '/') joined += '/';
    joined += "PaxHeaders.0";
    if (!file.empty()) joined += "/" + file;
    std::string n = toASCII(kiv::cleanPath(joined));
    if (n.size() > kName.len) n.resize(kName.len);
    while (!n.empty() && n.back() == '/') n.pop_back();
    return n;
}

}  // namespace

std::string tarHeaderBlocks(const TarHeader& h) {
    std::map<std::string, std::string> pax;
    bool ustarOK = true, preferPAX = false;
    std::string_view prefix, suffix;
    // A long ASCII name that splitUstar can place keeps ustarOK, but its pax record is still kept
    // in case the pax form is needed for another field.
    if (!isASCII(h.name) || h.name.size() > kName.len) {
        if (!splitUstar(h.name, prefix, suffix)) ustarOK = false;
        pax["path"] = h.name;
    }
    if (!isASCII(h.linkname) || h.linkname.size() > kLinkname.len) {
        ustarOK = false;
        pax["linkpath"] = h.linkname;
    }
    auto numeric = [&](int64_t v, Field f, const char* key) {
        if (fitsOctal(f.len, v)) return;
        ustarOK = false;
        pax[key] = std::to_string(v);
    };
    numeric(h.uid, kUid, "uid");
    numeric(h.gid, kGid, "gid");
    numeric(h.size, kSize, "size");
    bool mtimeFits = fitsOctal(kMtime.len, h.mtimeSec);
    if (!mtimeFits) ustarOK = false;
    // Any nanoseconds force the pax form even when all fields fit, because ustar stores only whole
    // seconds.
    if (!mtimeFits || h.mtimeNsec != 0) {
        preferPAX = true;
        pax["mtime"] = paxTime(h.mtimeSec, h.mtimeNsec);
    }

    // In this branch the pax map is dropped; a long name goes in as prefix and suffix from a fresh
    // split.
    if (ustarOK && !preferPAX) {
        std::string blk(kBlock, '\0');
        TarHeader u = h;
        if (splitUstar(h.name, prefix, suffix)) u.name = std::string(suffix);
        templateBlock(blk.data(), u, false);
        if (u.name != h.name) putString(blk.data(), kPrefix, prefix);
        finishBlock(blk.data());
        return blk;
    }

    std::string out;
    if (!pax.empty()) {
        std::string data;
        // std::map orders records by key, so the same header always produces the same bytes.
        for (const auto& [k, v] : pax) data += paxRecord(k, v);
        std::string ext(kBlock, '\0');
        ext[kType.off] = 'x';
        putString(ext.data(), kName, paxHeaderName(h.name));
        putOctal(ext.data(), kMode, 0);
        putOctal(ext.data(), kUid, 0);
        putOctal(ext.data(), kGid, 0);
        putOctal(ext.data(), kSize, int64_t(data.size()));
        putOctal(ext.data(), kMtime, 0);
        finishBlock(ext.data());
        out = ext + data;
        // The record data is padded with zeros to a block boundary: a 512-byte header plus 30
        // bytes of records grows to 1024.
        out.resize((out.size() + kBlock - 1) / kBlock * kBlock, '\0');
    }
    std::string blk(kBlock, '\0');
    // This block keeps the full name, reduced to ASCII and truncated, for readers that ignore pax
    // records.
    templateBlock(blk.data(), h, true);
    finishBlock(blk.data());
    return out + blk;
}

TarWriter::TarWriter(Sink sink) : sink_(std::move(sink)), buf_(kBufSize) {}

kiv::Result<> TarWriter::flush() {
    if (len_ == 0) return {};
    // len_ is reset even when the sink fails, so buffered data is not sent twice.
    auto r = sink_(std::string_view(buf_.data(), len_));
    len_ = 0;
    return r;
}

kiv::Result<> TarWriter::write(std::string_view data) {
    while (!data.empty()) {
        // The buffer is emptied only when completely full, so the sink sees 256 KiB chunks until
        // the final flush.
        if (len_ == buf_.size())
            if (auto r = flush(); !r) return r;
        size_t n = std::min(data.size(), buf_.size() - len_);
        std::memcpy(buf_.data() + len_, data.data(), n);
        len_ += n;
        data.remove_prefix(n);
    }
    return {};
}

// Copies at most `size` bytes straight into the buffer; a file that shrank is padded with zeros so
// the archive stays well formed, one that grew is cut at the size in its header.
kiv::Result<> TarWriter::copyFile(int fd, int64_t size, const std::string& path) {
    int64_t left = size;
    while (left > 0) {
        if (len_ == buf_.size())
            if (auto r = flush(); !r) return r;
        // Reads go straight into the buffer's free space, with no intermediate copy.
        size_t want = size_t(std::min<int64_t>(left, int64_t(buf_.size() - len_)));
        ssize_t n = ::read(fd, buf_.data() + len_, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return kiv::failOS("read", path);
        if (n == 0) break;
        len_ += size_t(n);
        left -= n;
    }
    while (left > 0) {
        if (len_ == buf_.size())
            if (auto r = flush(); !r) return r;
        size_t n = size_t(std::min<int64_t>(left, int64_t(buf_.size() - len_)));
        std::memset(buf_.data() + len_, 0, n);
        len_ += n;
        left -= int64_t(n);
    }
    static const char zeros[kBlock] = {};
    // Pads the content to a 512-byte boundary from the header size, e.g. 1000 bytes need 24 zero
    // bytes.
    size_t pad = size_t((kBlock - size_t(size) % kBlock) % kBlock);
    return write(std::string_view(zeros, pad));
}

kiv::Result<> TarWriter::addPath(const std::string& path, int64_t uid, int64_t gid) {
    struct stat st;
    // A relative path or one that cannot be lstat'ed is skipped and reported as success, so a file
    // that vanished does not abort the export.
    if (!path.starts_with('/') || ::lstat(path.c_str(), &st) != 0) return {};
    TarHeader h;
    h.name = path.substr(1);
    // An owner equal to the given uid (or gid) is recorded as 0; a given value of 0 leaves
    // ownership as read.
    h.uid = (uid != 0 && int64_t(st.st_uid) == uid) ? 0 : int64_t(st.st_uid);
    h.gid = (gid != 0 && int64_t(st.st_gid) == gid) ? 0 : int64_t(st.st_gid);
    h.mode = st.st_mode & 07777;
    h.mtimeSec = st.st_mtim.tv_sec;
    h.mtimeNsec = st.st_mtim.tv_nsec;
    // Device and inode identify a file across its hard-link names.
    auto key = std::make_pair(uint64_t(st.st_dev), uint64_t(st.st_ino));

    if (S_ISDIR(st.st_mode)) {
        h.type = '5';
        h.name += '/';
        return write(tarHeaderBlocks(h));
    }
    if (S_ISLNK(st.st_mode)) {
        h.linkname = readLink(path, st.st_size);
        // A link whose target reads as empty is skipped.
        if (h.linkname.empty()) return {};
        h.type = '2';
        return write(tarHeaderBlocks(h));
    }
    // Devices, FIFOs and sockets are skipped.
    if (!S_ISREG(st.st_mode)) return {};
    if (st.st_nlink > 1) {
        // Only a name seen earlier in this archive becomes a link entry; the first name carries
        // the contents.
        if (auto it = links_.find(key); it != links_.end()) {
            h.type = '1';
            h.linkname = it->second;
            return write(tarHeaderBlocks(h));
        }
    }
    // Non-blocking and no links: a path swapped for a FIFO or a link since its status was read must
    // not hang the export or lead elsewhere.
    kiv::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return {};
    struct stat now;
    // The opened file must be the same regular file that lstat saw, or it is skipped.
    if (::fstat(fd.get(), &now) != 0 || !S_ISREG(now.st_mode) || now.st_ino != st.st_ino || now.st_dev != st.st_dev)
        return {};
    h.type = '0';
    // The size comes from lstat, and copyFile pads or cuts the contents to match it.
    h.size = st.st_size;
    if (auto r = write(tarHeaderBlocks(h)); !r) return r;
    if (auto r = copyFile(fd.get(), h.size, path); !r) return r;
    // A name is recorded only after its contents have been written, so link entries always point
    // at a name holding data.
    if (st.st_nlink > 1) links_.emplace(key, h.name);
    return {};
}

kiv::Result<> TarWriter::close() {
    static const char zeros[2 * kBlock] = {};
    // Two zero blocks end the archive, then the rest of the buffer is sent.
    if (auto r = write(std::string_view(zeros, sizeof zeros)); !r) return r;
    return flush();
}

kiv::Result<> writeTar(Conn& c, std::vector<std::string> paths, int64_t uid, int64_t gid) {
    // Sorting makes the archive order reproducible and puts each folder before the paths inside
    // it, and so also the first-written hard-link name.
    std::sort(paths.begin(), paths.end());
    // Each flush becomes one data frame; a failing frame ends writeTar with that error and without
    // the end marker.
    TarWriter tw([&c](std::string_view data) { return c.frame(proto::kKindData, data); });
    for (const auto& p : paths)
        if (auto r = tw.addPath(p, uid, gid); !r) return r;
    return tw.close();
}

}  // namespace kivd
