/*
 * Finds the command name of the terminal's foreground program by scanning a /proc-style tree.
 * scanProcProcesses reads each numeric directory's stat and comm into ProcessEntry records.
 * foregroundProcess keeps the members of the given process group and narrows them to those whose
 * descriptor 0, 1 or 2 links to the tty, when any do. It then picks the member with the longest
 * parent chain, as measured by collectAncestorPids. A process whose files fail to read, or hold
 * invalid UTF-8, is simply left out.
 */
#include "service/foreground.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <charconv>
#include <unordered_set>

#include "common/proc.h"
#include "ghostty/utf8.h"
#include "service/unicode_space.h"

namespace vantor::service {

namespace {

// A signed decimal that fits 32 bits, with an optional leading sign.
std::optional<pid_t> parsePid(std::string_view text) {
    // from_chars rejects a leading '+', so one is stripped here and a second sign after it is
    // refused. Examples: "+42" gives 42, "-7" gives -7, "+-7" and "+" give nullopt.
    const bool plus = !text.empty() && text.front() == '+';
    if (plus) text.remove_prefix(1);
    if (text.empty() || text.front() == '+' || (plus && text.front() == '-')) return std::nullopt;
    pid_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Trailing text or a value out of pid_t's range gives nullopt, e.g. "12a" or "99999999999".
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool isUtf8(std::string_view s) {
    return ghostty::checkUtf8({reinterpret_cast<const uint8_t*>(s.data()), s.size()}).has_value();
}

// The whole file, if it reads and is valid UTF-8. Plain reads: a list reads two files per process.
std::optional<std::string> readText(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[1024];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // An interrupted read is retried; any other failure closes the descriptor and gives
        // nullopt.
        if (n < 0 && errno == EINTR) continue;
        // n == 0 is end of file. UTF-8 is checked once on the whole text, so a character split
        // across two 1024-byte reads still passes.
        if (n <= 0) {
            ::close(fd);
            if (n < 0 || !isUtf8(text)) return std::nullopt;
            return text;
        }
        text.append(buf, static_cast<size_t>(n));
    }
}

bool holdsTty(const std::filesystem::path& procRoot, pid_t pid, const std::filesystem::path& tty) {
    for (int fd = 0; fd <= 2; ++fd) {
        std::error_code ec;
        // Any error, such as the process having exited, only skips that descriptor.
        auto target = std::filesystem::read_symlink(procRoot / std::to_string(pid) / "fd" / std::to_string(fd), ec);
        if (!ec && target == tty) return true;  // path equality compares component by component
    }
    return false;
}

}  // namespace

std::optional<ProcessEntry> parseProcStat(pid_t pid, std::string_view stat) {
    auto fields = kiv::statFields(stat);
    // Fewer than three fields, or an unparsable value in field 1 or 2, rejects the line; comm is
    // filled in later by the caller.
    if (fields.size() < 3) return std::nullopt;
    auto parent = parsePid(fields[1]);
    auto group = parsePid(fields[2]);
    if (!parent || !group) return std::nullopt;
    return ProcessEntry{pid, *parent, *group, {}};
}

std::vector<ProcessEntry> scanProcProcesses(const std::filesystem::path& procRoot) {
    std::vector<ProcessEntry> list;
    DIR* dir = ::opendir(procRoot.c_str());
    if (!dir) return list;
    while (dirent* e = ::readdir(dir)) {
        std::string_view name(e->d_name);
        // Names such as "self" or "." fail parsePid and are skipped.
        if (!isUtf8(name)) continue;
        auto pid = parsePid(name);
        if (!pid) continue;
        auto stat = readText(procRoot / name / "stat");
        // A process that exits between readdir and these reads drops out here or at comm.
        if (!stat) continue;
        auto entry = parseProcStat(*pid, *stat);
        if (!entry) continue;
        auto comm = readText(procRoot / name / "comm");
        if (!comm) continue;
        entry->comm = std::string(trimUnicodeSpace(*comm));
        list.push_back(std::move(*entry));
    }
    ::closedir(dir);
    return list;
}

size_t collectAncestorPids(const std::unordered_map<pid_t, pid_t>& parents, const ProcessEntry& entry) {
    std::unordered_set<pid_t> visited;
    pid_t p = entry.pid;
    // A non-positive pid counts as no chain at all.
    if (p <= 0) return 0;
    for (;;) {
        // The visited set stops cycles. Example: with parents {10:1, 1:0}, pid 10 gives {10, 1},
        // depth 2; with {5:6, 6:5}, pid 5 stops after 5 and 6, also depth 2.
        if (!visited.insert(p).second) break;
        auto it = parents.find(p);
        // A parent missing from the scan, or not positive, ends the chain.
        if (it == parents.end() || it->second <= 0) break;
        p = it->second;
    }
    return visited.size();
}

std::optional<std::string> foregroundProcess(pid_t pgid, const std::optional<std::filesystem::path>& tty,
                                             const std::filesystem::path& procRoot) {
    {
        DIR* probe = ::opendir(procRoot.c_str());
        // An unopenable procRoot gives nullopt here, before any scan.
        if (!probe) return std::nullopt;
        ::closedir(probe);
    }
    const auto list = scanProcProcesses(procRoot);
    std::unordered_map<pid_t, pid_t> parents;
    // Built once, so each depth step is a hash lookup rather than a pass over the list.
    for (const auto& e : list) parents[e.pid] = e.ppid;

    std::vector<const ProcessEntry*> candidates;
    for (const auto& e : list)
        if (e.pgrp == pgid) candidates.push_back(&e);
    if (tty) {
        std::vector<const ProcessEntry*> onTty;
        for (const auto* c : candidates)
            if (holdsTty(procRoot, c->pid, *tty)) onTty.push_back(c);
        // If no member has the tty open, the whole group stays in play instead of none.
        if (!onTty.empty()) candidates = std::move(onTty);
    }
    const ProcessEntry* best = nullptr;
    size_t bestDepth = 0;
    for (const auto* c : candidates) {
        const size_t depth = collectAncestorPids(parents, *c);
        // Example: a shell at depth 3 and its child at depth 4 in the same group gives the child.
        if (!best || depth > bestDepth || (depth == bestDepth && c->pid >= best->pid)) {
            best = c;
            bestDepth = depth;
        }
    }
    if (!best) return std::nullopt;
    return best->comm;
}

}  // namespace vantor::service
