// The program in a terminal's foreground, found from the PTY's foreground process group and /proc.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vantor::service {

struct ProcessEntry {
    pid_t pid = 0;
    pid_t ppid = 0;
    pid_t pgrp = 0;
    std::string comm;
};

// Every process under `procRoot` whose stat and comm could be read whole, in directory order.
std::vector<ProcessEntry> scanProcProcesses(const std::filesystem::path& procRoot = "/proc");

// Parses a stat line: ppid and pgrp follow the last ") ", since the name itself may hold one.
std::optional<ProcessEntry> parseProcStat(pid_t pid, std::string_view stat);

// The number of distinct pids on the entry's chain of parents, the entry included.
size_t collectAncestorPids(const std::unordered_map<pid_t, pid_t>& parents, const ProcessEntry& entry);

// The comm of the deepest member of group `pgid` (ties: greater pid, then later in the list),
// preferring members that have `tty` open on descriptor 0, 1 or 2.
std::optional<std::string> foregroundProcess(pid_t pgid, const std::optional<std::filesystem::path>& tty,
                                             const std::filesystem::path& procRoot = "/proc");

}  // namespace vantor::service
