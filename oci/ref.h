// Image references: the parsed form of the text that names an image on kivrun's command line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace kiv::oci {

// The default public registry under its three names: the host the client talks to, its short
// public name (how String writes it), and the index alias.
inline constexpr std::string_view kDefaultRegistry = "registry-1.docker.io";
inline constexpr std::string_view kDefaultRegistryName = "docker.io";
inline constexpr std::string_view kDefaultRegistryIndex = "index.docker.io";

struct Ref {
    std::string registry;    // host[:port], "[::1]" style literals included
    std::string repository;  // lower case, "library/" prefixed for one-component names on kDefaultRegistry
    std::string tag;         // empty only when a digest is given
    std::string digest;      // empty or "sha256:" + 64 lower-case hex digits

    // registry/repository[:tag][@digest], kDefaultRegistry written as its short name.
    std::string string() const;
    // What to fetch: the digest, else the tag, else "latest".
    std::string reference() const;
    // Loopback registries are spoken to over plain http.
    bool Plain() const;

    bool operator==(const Ref&) const = default;
};

Result<Ref> parseRef(std::string_view s);

// "sha256:" followed by exactly 64 lower-case hex digits.
bool validDigest(std::string_view d);

// Canonical architecture name: x64/x86_64/amd64 -> amd64, aarch64/arm64 -> arm64, others unchanged.
std::string archOf(std::string_view arch);

// The archive path of "docker-archive:PATH" or "oci-archive:PATH" (non-empty PATH); nullopt for
// any other text, the bare prefixes included.
std::optional<std::string> archivePath(std::string_view s);
inline bool isArchiveRef(std::string_view s) { return archivePath(s).has_value(); }

}  // namespace kiv::oci
