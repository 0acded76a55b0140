// Reading processes from /proc: children, stat fields, command lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace kiv {

// The children of `pid` from its threads' children lists, the main thread's first; empty once the
// process is gone; nullopt when the kernel keeps no such lists.
std::optional<std::vector<pid_t>> childrenOf(pid_t pid);

// The fields of a stat line after the process's name: [0] is the state, [1] the parent, [2] the
// process group. The name may hold ") " itself, so the split is at the last one. Empty when the
// line has no name.
std::vector<std::string_view> statFields(std::string_view stat);

// /proc/PID/stat, or nullopt when it cannot be read.
std::optional<std::string> readStat(pid_t pid);

// The state letter of `pid` ('R', 'S', 'Z', ...), 0 when it cannot be read.
char processState(pid_t pid);

// The words of a command line as /proc shows it: NUL-separated, the last one closed by a NUL or not.
std::vector<std::string> cmdlineWords(std::string_view cmdline);

// The command line of `pid` split into words (empty for a zombie or a kernel thread), nullopt when
// it cannot be read.
std::optional<std::vector<std::string>> readCmdline(pid_t pid);

}  // namespace kiv
