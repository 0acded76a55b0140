/*
 * Turns the text that names an image into a Ref, and answers small questions about refs, digests
 * and architectures. parseRef trims ASCII and Unicode white space from both ends and splits off an
 * @digest. It then decides whether the first path component is a registry, splits off a trailing
 * :tag, and checks the repository. The default registry's aliases fold into one host, and its
 * one-component names get the library/ prefix. The lower-case check decodes UTF-8 and tests each
 * code point against a table of ranges that lower-casing changes. string, reference and Plain work
 * only on an already parsed Ref.
 */
#include "oci/ref.h"

#include "common/text.h"

namespace kiv::oci {

namespace {

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Length of a Unicode white-space character (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000) encoded at the start of s, or 0.
size_t unicodeSpaceAt(std::string_view s) {
    // The two-byte forms are tested before the size check because a two-byte string can hold one
    // of them; every other form needs three bytes.
    if (s.starts_with("\xC2\x85") || s.starts_with("\xC2\xA0")) return 2;
    if (s.size() < 3) return 0;
    auto b0 = static_cast<unsigned char>(s[0]), b1 = static_cast<unsigned char>(s[1]),
         b2 = static_cast<unsigned char>(s[2]);
    if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;
    if (b0 == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return 3;
    if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;
    if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;
    return 0;
}

std::string_view trimSpace(std::string_view s) {
    for (;;) {
        if (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
        else if (size_t n = unicodeSpaceAt(s)) s.remove_prefix(n);
        else break;
    }
    // A UTF-8 character can't be found by stepping back one byte at a time, so the tail is tried
    // as a whole 2-byte and then 3-byte form; each cut starts the checks again, so runs of mixed
    // spaces are all removed.
    for (;;) {
        if (!s.empty() && isSpace(s.back())) { s.remove_suffix(1); continue; }
        bool cut = false;
        for (size_t n : {size_t(2), size_t(3)})
            if (s.size() >= n && unicodeSpaceAt(s.substr(s.size() - n)) == n) {
                s.remove_suffix(n);
                cut = true;
                break;
            }
        if (!cut) break;
    }
    return s;
}

// code points that lower-casing changes (upper-case and title-case letters): first, last, stride.
struct CaseRange {
    char32_t lo, hi, stride;
};
constexpr CaseRange kChangedByLower[] = {
    {0x0041, 0x005A, 1}, {0x00C0, 0x00D6, 1}, {0x00D8, 0x00DE, 1}, {0x0100, 0x0136, 2}, {0x0139, 0x0147, 2},
    {0x014A, 0x0178, 2}, {0x0179, 0x017D, 2}, {0x0181, 0x0182, 1}, {0x0184, 0x0186, 2}, {0x0187, 0x0189, 2},
    {0x018A, 0x018B, 1}, {0x018E, 0x0191, 1}, {0x0193, 0x0194, 1}, {0x0196, 0x0198, 1}, {0x019C, 0x019D, 1},
    {0x019F, 0x01A0, 1}, {0x01A2, 0x01A6, 2}, {0x01A7, 0x01A9, 2}, {0x01AC, 0x01AE, 2}, {0x01AF, 0x01B1, 2},
    {0x01B2, 0x01B3, 1}, {0x01B5, 0x01B7, 2}, {0x01B8, 0x01B8, 1}, {0x01BC, 0x01BC, 1}, {0x01C4, 0x01C5, 1},
    {0x01C7, 0x01C8, 1}, {0x01CA, 0x01CB, 1}, {0x01CD, 0x01DB, 2}, {0x01DE, 0x01EE, 2}, {0x01F1, 0x01F2, 1},
    {0x01F4, 0x01F6, 2}, {0x01F7, 0x01F8, 1}, {0x01FA, 0x0232, 2}, {0x023A, 0x023B, 1}, {0x023D, 0x023E, 1},
    {0x0241, 0x0243, 2}, {0x0244, 0x0246, 1}, {0x0248, 0x024E, 2}, {0x0370, 0x0372, 2}, {0x0376, 0x0376, 1},
    {0x037F, 0x037F, 1}, {0x0386, 0x0388, 2}, {0x0389, 0x038A, 1}, {0x038C, 0x038E, 2}, {0x038F, 0x0391, 2},
    {0x0392, 0x03A1, 1}, {0x03A3, 0x03AB, 1}, {0x03CF, 0x03CF, 1}, {0x03D8, 0x03EE, 2}, {0x03F4, 0x03F4, 1},
    {0x03F7, 0x03F9, 2}, {0x03FA, 0x03FA, 1}, {0x03FD, 0x042F, 1}, {0x0460, 0x0480, 2}, {0x048A, 0x04C0, 2},
    {0x04C1, 0x04CD, 2}, {0x04D0, 0x052E, 2}, {0x0531, 0x0556, 1}, {0x10A0, 0x10C5, 1}, {0x10C7, 0x10C7, 1},
    {0x10CD, 0x10CD, 1}, {0x13A0, 0x13F5, 1}, {0x1C90, 0x1CBA, 1}, {0x1CBD, 0x1CBF, 1}, {0x1E00, 0x1E94, 2},
    {0x1E9E, 0x1EFE, 2}, {0x1F08, 0x1F0F, 1}, {0x1F18, 0x1F1D, 1}, {0x1F28, 0x1F2F, 1}, {0x1F38, 0x1F3F, 1},
    {0x1F48, 0x1F4D, 1}, {0x1F59, 0x1F5F, 2}, {0x1F68, 0x1F6F, 1}, {0x1F88, 0x1F8F, 1}, {0x1F98, 0x1F9F, 1},
    {0x1FA8, 0x1FAF, 1}, {0x1FB8, 0x1FBC, 1}, {0x1FC8, 0x1FCC, 1}, {0x1FD8, 0x1FDB, 1}, {0x1FE8, 0x1FEC, 1},
    {0x1FF8, 0x1FFC, 1}, {0x2126, 0x2126, 1}, {0x212A, 0x212B, 1}, {0x2132, 0x2132, 1}, {0x2160, 0x216F, 1},
    {0x2183, 0x2183, 1}, {0x24B6, 0x24CF, 1}, {0x2C00, 0x2C2F, 1}, {0x2C60, 0x2C62, 2}, {0x2C63, 0x2C64, 1},
    {0x2C67, 0x2C6D, 2}, {0x2C6E, 0x2C70, 1}, {0x2C72, 0x2C72, 1}, {0x2C75, 0x2C75, 1}, {0x2C7E, 0x2C80, 1},
    {0x2C82, 0x2CE2, 2}, {0x2CEB, 0x2CED, 2}, {0x2CF2, 0x2CF2, 1}, {0xA640, 0xA66C, 2}, {0xA680, 0xA69A, 2},
    {0xA722, 0xA72E, 2}, {0xA732, 0xA76E, 2}, {0xA779, 0xA77D, 2}, {0xA77E, 0xA786, 2}, {0xA78B, 0xA78D, 2},
    {0xA790, 0xA792, 2}, {0xA796, 0xA7AA, 2}, {0xA7AB, 0xA7AE, 1}, {0xA7B0, 0xA7B4, 1}, {0xA7B6, 0xA7C4, 2},
    {0xA7C5, 0xA7C7, 1}, {0xA7C9, 0xA7C9, 1}, {0xA7D0, 0xA7D0, 1}, {0xA7D6, 0xA7D8, 2}, {0xA7F5, 0xA7F5, 1},
    {0xFF21, 0xFF3A, 1}, {0x10400, 0x10427, 1}, {0x104B0, 0x104D3, 1}, {0x10570, 0x1057A, 1}, {0x1057C, 0x1058A, 1},
    {0x1058C, 0x10592, 1}, {0x10594, 0x10595, 1}, {0x10C80, 0x10CB2, 1}, {0x118A0, 0x118BF, 1}, {0x16E40, 0x16E5F, 1},
    {0x1E900, 0x1E921, 1},
};

// The scan stops at the first range whose lo is above c, so it relies on the table being sorted by
// lo with no overlaps. Inside a range only every stride-th code point from lo counts: with stride
// 2, lo+2 matches and lo+1 does not.
bool changesUnderLower(char32_t c) {
    for (const auto& r : kChangedByLower) {
        if (c < r.lo) return false;
        if (c <= r.hi) return (c - r.lo) % r.stride == 0;
    }
    return false;
}

// Whether s equals its own lower-case form; bytes that are not UTF-8 have none.
bool isLowerCase(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        Utf8Step step = decodeUTF8(s, i);
        // A zero length marks bytes that do not decode, so a repository holding them is refused as
        // not lower case.
        if (step.len == 0 || changesUnderLower(step.rune)) return false;
        i += step.len;
    }
    return true;
}

}  // namespace

bool validDigest(std::string_view d) {
    constexpr std::string_view prefix = "sha256:";
    // The length is checked first: 7 prefix characters plus 64 digits, 71 in all, so the loop sees
    // exactly 64 characters.
    if (d.size() != prefix.size() + 64 || !d.starts_with(prefix)) return false;
    for (char c : d.substr(prefix.size()))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string archOf(std::string_view arch) {
    if (arch == "x64" || arch == "x86_64" || arch == "amd64") return "amd64";
    if (arch == "aarch64" || arch == "arm64") return "arm64";
    return std::string(arch);
}

std::optional<std::string> archivePath(std::string_view s) {
    for (std::string_view prefix : {std::string_view("docker-archive:"), std::string_view("oci-archive:")})
        if (s.size() > prefix.size() && s.starts_with(prefix)) return std::string(s.substr(prefix.size()));
    return std::nullopt;
}

Result<Ref> parseRef(std::string_view s) {
    s = trimSpace(s);
    if (s.empty()) return fail("empty image reference");

    Ref r;
    std::string_view name = s;
    // The digest is split off at the first '@' and everything after it must be one valid digest,
    // so a second '@' makes the digest invalid, not the name.
    if (auto at = s.find('@'); at != std::string_view::npos) {
        std::string_view d = s.substr(at + 1);
        if (!validDigest(d)) return fail("bad digest " + quote(d));
        r.digest = std::string(d);
        name = s.substr(0, at);
    }

    std::string_view repo = name;
    r.registry = std::string(kDefaultRegistry);
    if (auto slash = name.find('/'); slash != std::string_view::npos) {
        std::string_view first = name.substr(0, slash);
        // The first component is a registry only if it holds a dot or a colon or is exactly
        // localhost; in team/app it stays part of the repository on the default registry.
        if (first.find_first_of(".:") != std::string_view::npos || first == "localhost") {
            r.registry = std::string(first);
            repo = name.substr(slash + 1);
        }
    }
    if (r.registry == kDefaultRegistryName || r.registry == kDefaultRegistryIndex) r.registry = std::string(kDefaultRegistry);

    // A colon with a '/' after it is not a tag separator: in x/a:b/c no tag is split and the colon
    // stays in the repository. An empty tag, as in ubuntu:, is replaced by latest further down.
    if (auto colon = repo.rfind(':'); colon != std::string_view::npos && repo.find('/', colon) == std::string_view::npos) {
        r.tag = std::string(repo.substr(colon + 1));
        repo = repo.substr(0, colon);
    }

    r.repository = std::string(repo);
    // The prefix is added only on the default registry and only when the repository has no '/', so
    // library/ubuntu and team/app are left as they are.
    if (r.registry == kDefaultRegistry && r.repository.find('/') == std::string::npos)
        r.repository = "library/" + r.repository;
    // An empty component ("a//b", "team/") would name no repository at all.
    if (repo.empty() || r.repository.find_first_of(" \t@") != std::string::npos || !isLowerCase(r.repository) ||
        r.repository.starts_with('/') || r.repository.ends_with('/') || r.repository.find("//") != std::string::npos)
        return fail("bad repository " + quote(r.repository));

    // With a digest alone the tag stays empty, so string() writes no :latest for app@digest; a tag
    // given next to a digest is kept.
    if (r.tag.empty() && r.digest.empty()) r.tag = "latest";
    return r;
}

std::string Ref::string() const {
    std::string s = registry == kDefaultRegistry ? std::string(kDefaultRegistryName) : registry;
    s += "/" + repository;
    if (!tag.empty()) s += ":" + tag;
    if (!digest.empty()) s += "@" + digest;
    return s;
}

std::string Ref::reference() const {
    // The digest wins when both are set, so app:1.0@digest is fetched by digest.
    if (!digest.empty()) return digest;
    if (!tag.empty()) return tag;
    return "latest";
}

bool Ref::Plain() const {
    std::string_view host = registry;
    if (auto colon = host.rfind(':'); colon != std::string_view::npos && colon > 0 && !host.ends_with(']'))
        host = host.substr(0, colon);
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

}  // namespace kiv::oci
