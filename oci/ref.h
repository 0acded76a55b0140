// Image references: the parsed form of the text that names an image on kivrun's command line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace kiv::oci {

// The default public registry under its three names: the host the client talks to, its short
// public name (how String writes it), and the index alias.
inline constexpr std::string_view defaultRegistry = "registry-1.docker.io";
inline constexpr std::string_view defaultRegistryName = "docker.io";
inline constexpr std::string_view defaultRegistryIndex = "index.docker.io";

struct Ref {
    std::string Registry;    // host[:port], "[::1]" style literals included
    std::string Repository;  // lower case, "library/" prefixed for one-component names on defaultRegistry
    std::string Tag;         // empty only when a digest is given
    std::string Digest;      // empty or "sha256:" + 64 lower-case hex digits

    // Registry/Repository[:Tag][@Digest], defaultRegistry written as its short name.
    std::string String() const;
    // What to fetch: the digest, else the tag, else "latest".
    std::string Reference() const;
    // Loopback registries are spoken to over plain http.
    bool Plain() const;

    bool operator==(const Ref&) const = default;
};

Result<Ref> ParseRef(std::string_view s);

// "sha256:" followed by exactly 64 lower-case hex digits.
bool ValidDigest(std::string_view d);

// Canonical architecture name: x64/x86_64/amd64 -> amd64, aarch64/arm64 -> arm64, others unchanged.
std::string ArchOf(std::string_view arch);

// The archive path of "docker-archive:PATH" or "oci-archive:PATH" (non-empty PATH); nullopt for
// any other text, the bare prefixes included.
std::optional<std::string> ArchivePath(std::string_view s);
inline bool IsArchiveRef(std::string_view s) { return ArchivePath(s).has_value(); }

}  // namespace kiv::oci
