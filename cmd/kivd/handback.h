#pragma once

#include <string>
#include <sys/types.h>

#include "cmd/kivd/config.h"

namespace kivd {

// Walks the tree at path by descriptors (no link is followed, no path re-resolved) and changes the
// owner of every entry, the start included, to uid:gid; with onlyRoot, only entries owned by uid 0.
// Errors are ignored.
void chownTree(const std::string& path, uid_t uid, gid_t gid, bool onlyRoot);

// Gives root-owned files under the env file's KIVD_CHOWN_DIRS folders back to the sandbox user.
void handBack(const Config& cfg);

}  // namespace kivd
