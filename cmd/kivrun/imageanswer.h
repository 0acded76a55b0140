// The image commands' answers: the record's fields under their keys.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "oci/image.h"

namespace kivrun {

// arch, config, digest, id, ref; manifest only when asked for.
inline nlohmann::json imageAnswer(const kiv::oci::Image& img, const std::string& id, bool withManifest) {
    nlohmann::json a = {{"arch", img.arch},     {"config", img.Config}, {"digest", img.digest},
                        {"id", id},             {"ok", true},           {"ref", img.Ref}};
    if (withManifest) a["manifest"] = img.Manifest;
    return a;
}

// Whole milliseconds since start.
inline int64_t msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace kivrun
