// Image-use records: each sandbox folder names its image in image.id, and the store keeps one file per
// sandbox under refs/<id>/, so that rmimage can refuse an image in use.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace kivrun {

// The content of <kiv>/image.id without surrounding white space; "" when it cannot be read.
std::string kivImage(const std::string& kiv);

// 24 lower-case hex digits: the first 12 bytes of the SHA-256 of the path exactly as given.
std::string kivRefName(const std::string& kiv);

// Records that sandbox folder kiv (absolute) now uses image id; called under the image's lock.
kiv::Result<> recordImageUse(const std::string& store, const std::string& kiv, const std::string& id);

// The sandbox folders using image id, sorted, each once: those recorded under refs/<id>/ (stale
// records are deleted) and the subfolders of `folders` whose image.id names it.
std::vector<std::string> imageUsers(const std::string& store, const std::string& id,
                                    const std::vector<std::string>& folders);

}  // namespace kivrun
