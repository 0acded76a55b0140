#include "oci/ref.h"

#include "common/text.h"

namespace kiv::oci {

namespace {

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Length of a Unicode white-space character (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000) encoded at the start of s, or 0.
size_t unicodeSpaceAt(std::string_view s) {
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

bool hasUpper(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 'A' && c <= 'Z') return true;
    return false;
}

}  // namespace

bool ValidDigest(std::string_view d) {
    constexpr std::string_view prefix = "sha256:";
    if (d.size() != prefix.size() + 64 || !d.starts_with(prefix)) return false;
    for (char c : d.substr(prefix.size()))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string ArchOf(std::string_view arch) {
    if (arch == "x64" || arch == "x86_64" || arch == "amd64") return "amd64";
    if (arch == "aarch64" || arch == "arm64") return "arm64";
    return std::string(arch);
}

std::optional<std::string> ArchivePath(std::string_view s) {
    for (std::string_view prefix : {std::string_view("docker-archive:"), std::string_view("oci-archive:")})
        if (s.size() > prefix.size() && s.starts_with(prefix)) return std::string(s.substr(prefix.size()));
    return std::nullopt;
}

Result<Ref> ParseRef(std::string_view s) {
    s = trimSpace(s);
    if (s.empty()) return fail("empty image reference");

    Ref r;
    std::string_view name = s;
    if (auto at = s.find('@'); at != std::string_view::npos) {
        std::string_view d = s.substr(at + 1);
        if (!ValidDigest(d)) return fail("bad digest " + quote(d));
        r.Digest = std::string(d);
        name = s.substr(0, at);
    }

    std::string_view repo = name;
    r.Registry = std::string(defaultRegistry);
    if (auto slash = name.find('/'); slash != std::string_view::npos) {
        std::string_view first = name.substr(0, slash);
        if (first.find_first_of(".:") != std::string_view::npos || first == "localhost") {
            r.Registry = std::string(first);
            repo = name.substr(slash + 1);
        }
    }
    if (r.Registry == defaultRegistryName || r.Registry == defaultRegistryIndex) r.Registry = std::string(defaultRegistry);

    if (auto colon = repo.rfind(':'); colon != std::string_view::npos && repo.find('/', colon) == std::string_view::npos) {
        r.Tag = std::string(repo.substr(colon + 1));
        repo = repo.substr(0, colon);
    }

    r.Repository = std::string(repo);
    if (r.Registry == defaultRegistry && r.Repository.find('/') == std::string::npos)
        r.Repository = "library/" + r.Repository;
    // An empty component ("a//b", "team/") would name no repository at all.
    if (repo.empty() || r.Repository.find_first_of(" \t@") != std::string::npos || hasUpper(r.Repository) ||
        r.Repository.starts_with('/') || r.Repository.ends_with('/') || r.Repository.find("//") != std::string::npos)
        return fail("bad repository " + quote(r.Repository));

    if (r.Tag.empty() && r.Digest.empty()) r.Tag = "latest";
    return r;
}

std::string Ref::String() const {
    std::string s = Registry == defaultRegistry ? std::string(defaultRegistryName) : Registry;
    s += "/" + Repository;
    if (!Tag.empty()) s += ":" + Tag;
    if (!Digest.empty()) s += "@" + Digest;
    return s;
}

std::string Ref::Reference() const {
    if (!Digest.empty()) return Digest;
    if (!Tag.empty()) return Tag;
    return "latest";
}

bool Ref::Plain() const {
    std::string_view host = Registry;
    if (auto colon = host.rfind(':'); colon != std::string_view::npos && colon > 0 && !host.ends_with(']'))
        host = host.substr(0, colon);
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

}  // namespace kiv::oci
