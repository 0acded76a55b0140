// Pieces of stop, rm, status and enter that are worth using and testing on their own.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

#include "common/error.h"

namespace kivrun {

// Empties what the user cannot delete from inside a user namespace where the sandbox's subordinate
// ids are mapped, by running `kivrun rmtree KIV` there.
kiv::Result<> rmtreeViaNamespace(const std::string& kiv, const std::string& bwrap);

// The total size of the regular files below `folder` (links not followed, hard links once per name).
int64_t dirBytes(const std::string& folder);

// kivd's process below the launcher: the first descendant named kivd along first children, at most
// 8 levels down; else the last process reached.
pid_t innermost(pid_t pid);

}  // namespace kivrun
