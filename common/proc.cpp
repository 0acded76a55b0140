/*
 * Reads processes from /proc. threadIds lists a process's task folders, childrenOf merges each
 * thread's children file, statFields splits a stat line after the name, and cmdlineWords splits at
 * NULs. A file that cannot be read gives nullopt, an empty list or 0, depending on the function.
 */
#include "common/proc.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "common/fs.h"

namespace kiv {

namespace {

// A pid of at most nine digits, nothing else.
std::optional<pid_t> parsePid(std::string_view s) {
    // Nine digits always fit in pid_t, so the conversion cannot overflow; digits only also rejects
    // the "." and ".." entries.
    if (s.empty() || s.size() > 9 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    pid_t v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
}

std::vector<pid_t> threadIds(pid_t pid) {
    std::vector<pid_t> ids;
    // Opening fails once the process is gone, and then the list is empty.
    int fd = ::open(("/proc/" + std::to_string(pid) + "/task").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return ids;
    DIR* d = ::fdopendir(fd);
    // If fdopendir fails, the descriptor is still ours and is closed here; on success closedir
    // closes it.
    if (!d) {
        ::close(fd);
        return ids;
    }
    while (dirent* e = ::readdir(d))
        if (auto t = parsePid(e->d_name)) ids.push_back(*t);
    ::closedir(d);
    // The main thread first: the callers that look only for a first child mean the one it started.
    std::sort(ids.begin(), ids.end(), [pid](pid_t a, pid_t b) { return a == pid ? b != pid : b == pid ? false : a < b; });
    return ids;
}

}  // namespace

std::optional<std::vector<pid_t>> childrenOf(pid_t pid) {
    std::vector<pid_t> out;
    std::string task = "/proc/" + std::to_string(pid) + "/task/";
    for (pid_t tid : threadIds(pid)) {
        std::string dir = task + std::to_string(tid);
        auto text = readFile(dir + "/children");
        if (!text) {
            // A thread that ended meanwhile has no list; one that is there without it means a kernel
            // built without them.
            if (::access(dir.c_str(), F_OK) == 0 && ::access((dir + "/children").c_str(), F_OK) != 0)
                return std::nullopt;
            continue;
        }
        std::string_view rest = *text;
        while (!rest.empty()) {
            // Ids are separated by spaces and may end with a newline; the empty piece after a
            // trailing separator fails parsePid and is skipped, so "12 34 " gives 12 and 34.
            size_t sp = rest.find_first_of(" \n");
            if (auto c = parsePid(rest.substr(0, sp))) out.push_back(*c);
            if (sp == std::string_view::npos) break;
            rest.remove_prefix(sp + 1);
        }
    }
    return out;
}

std::vector<std::string_view> statFields(std::string_view stat) {
    std::vector<std::string_view> fields;
    size_t close = stat.rfind(") ");
    if (close == std::string_view::npos) return fields;
    std::string_view rest = stat.substr(close + 2);
    size_t i = 0;
    while (i < rest.size()) {
        size_t j = rest.find_first_of(" \n", i);
        if (j == std::string_view::npos) j = rest.size();
        // A run of separators yields no empty field.
        if (j > i) fields.push_back(rest.substr(i, j - i));
        i = j + 1;
    }
    return fields;
}

std::optional<std::string> readStat(pid_t pid) {
    auto text = readFile("/proc/" + std::to_string(pid) + "/stat");
    if (!text) return std::nullopt;
    return std::move(*text);
}

char processState(pid_t pid) {
    auto stat = readStat(pid);
    if (!stat) return 0;
    auto fields = statFields(*stat);
    // Fields are never empty views, so the first character of fields[0] always exists.
    return fields.empty() ? 0 : fields[0][0];
}

std::vector<std::string> cmdlineWords(std::string_view cmdline) {
    std::vector<std::string> words;
    while (!cmdline.empty()) {
        size_t z = cmdline.find('\0');
        // "a\0\0b" gives an empty middle word; a final NUL leaves nothing, so no empty last word
        // is added.
        words.emplace_back(cmdline.substr(0, z));
        if (z == std::string_view::npos) break;
        cmdline.remove_prefix(z + 1);
    }
    return words;
}

std::optional<std::vector<std::string>> readCmdline(pid_t pid) {
    auto text = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    if (!text) return std::nullopt;
    return cmdlineWords(*text);
}

}  // namespace kiv
