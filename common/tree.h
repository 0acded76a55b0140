// Walking folder trees that a user or a sandbox shaped at will: iteratively, with a few descriptors and
// a few bytes per level whatever the depth, never following a link.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

namespace kiv {

// Deletes `name` in the open folder `parentFd` with everything below it, first giving folders the owner
// permissions their removal needs. A missing entry is no error. Goes on past entries it cannot delete
// and returns the first failure; error texts name the top as `shown`. Stops when a folder was moved
// out of the tree under it.
Result<> removeTreeAt(int parentFd, const std::string& name, const std::string& shown);

// removeTreeAt for a path; a missing path or parent is no error. An empty path or one that cleans
// to "/" is refused.
Result<> removeTree(const std::string& path);

// The total size of the regular files below the open folder `dirFd` (links not followed, hard links
// once per name); what cannot be read counts nothing.
int64_t treeBytes(int dirFd);

}  // namespace kiv
