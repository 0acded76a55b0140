// Ending a launcher with all that it started, and removing trees whose folders lack owner permissions.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "common/error.h"
#include "common/tree.h"

namespace kivrun {

// `pid` and its descendants as they stand now, every process after all of its descendants.
std::vector<pid_t> killOrder(pid_t pid);

// SIGKILL to every descendant of `pid` (leaves first), then to `pid`; waits up to about a second
// for `pid` to go, reaping it when it is our child. Never fails.
void killTree(pid_t pid);

// True when process `pid` runs with a command line that names the sandbox folder `kiv` or its
// spec.json, as both launchers' command lines do. A recorded pid that fails this
// belongs to someone else now and must not be signalled.
bool launcherOf(pid_t pid, std::string_view kiv);

// killTree(pid) only when launcherOf(pid, kiv) holds.
void killSandboxTree(pid_t pid, std::string_view kiv);

using kiv::removeTree;

}  // namespace kivrun
