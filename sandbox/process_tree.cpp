#include "sandbox/process_tree.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <optional>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "sandbox/paths.h"
#include "common/fs.h"

namespace kivrun {

namespace {

bool allDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Names of the entries of an open folder, sorted as text; the descriptor is consumed.
std::vector<std::string> listNames(int dirfd) {
    std::vector<std::string> names;
    DIR* d = ::fdopendir(dirfd);
    if (!d) {
        ::close(dirfd);
        return names;
    }
    while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        names.emplace_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> listDir(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return {};
    return listNames(fd);
}

void postOrder(pid_t p, const std::map<pid_t, std::vector<pid_t>>& children, std::set<pid_t>& seen,
               std::vector<pid_t>& out) {
    if (!seen.insert(p).second) return;
    if (auto it = children.find(p); it != children.end())
        for (pid_t c : it->second) postOrder(c, children, seen, out);
    out.push_back(p);
}

}  // namespace

std::vector<pid_t> killOrder(pid_t pid) {
    std::map<pid_t, std::vector<pid_t>> children;
    for (const auto& name : listDir("/proc")) {
        if (!allDigits(name) || name.size() > 9) continue;
        auto stat = kiv::readFile("/proc/" + name + "/stat");
        if (!stat) continue;
        size_t close = stat->rfind(')');
        if (close == std::string::npos) continue;
        std::string_view rest = std::string_view(*stat).substr(close + 1);
        std::vector<std::string_view> fields;
        size_t i = 0;
        while (i < rest.size() && fields.size() < 2) {
            while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
            size_t j = i;
            while (j < rest.size() && !std::isspace(static_cast<unsigned char>(rest[j]))) ++j;
            if (j > i) fields.push_back(rest.substr(i, j - i));
            i = j;
        }
        if (fields.size() < 2) continue;
        pid_t parent = allDigits(fields[1]) && fields[1].size() < 10 ? pid_t(std::stol(std::string(fields[1]))) : 0;
        children[parent].push_back(pid_t(std::stol(name)));
    }
    std::vector<pid_t> order;
    std::set<pid_t> seen;
    postOrder(pid, children, seen, order);
    return order;
}

void killTree(pid_t pid) {
    // 0, -1 and 1 would reach whole groups or the host's init.
    if (pid <= 1) return;
    for (pid_t p : killOrder(pid)) ::kill(p, SIGKILL);
    for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) {
        ::waitpid(pid, nullptr, WNOHANG);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool launcherOf(pid_t pid, std::string_view kiv) {
    if (pid <= 0 || kiv.empty()) return false;
    auto cmdline = kiv::readFile("/proc/" + std::to_string(pid) + "/cmdline");
    if (!cmdline || cmdline->empty()) return false;
    std::string want = cleanPath(kiv);
    std::vector<std::string> args;
    std::string_view rest = *cmdline;
    while (!rest.empty()) {
        size_t z = rest.find('\0');
        args.emplace_back(rest.substr(0, z));
        if (z == std::string_view::npos) break;
        rest.remove_prefix(z + 1);
    }
    // Both launchers name the folder itself (bubblewrap's bind) or its spec file (unshare's init).
    for (const auto& a : args) {
        if (a.empty() || a[0] != '/') continue;
        std::string c = cleanPath(a);
        if (c == want || c == want + "/spec.json") return true;
    }
    // The folder may be spelled differently than when the sandbox started (a link, another relative
    // base): compare the folders themselves.
    struct stat wantSt;
    if (::stat(want.c_str(), &wantSt) != 0 || !S_ISDIR(wantSt.st_mode)) return false;
    auto same = [&](const std::string& p) {
        struct stat st;
        return ::stat(p.c_str(), &st) == 0 && st.st_dev == wantSt.st_dev && st.st_ino == wantSt.st_ino;
    };
    for (const auto& a : args) {
        if (a.empty() || a[0] != '/') continue;
        std::string c = cleanPath(a);
        if (same(c)) return true;
        if (c.ends_with("/spec.json") && same(c.substr(0, c.size() - 10))) return true;
    }
    return false;
}

void killSandboxTree(pid_t pid, std::string_view kiv) {
    if (launcherOf(pid, kiv)) killTree(pid);
}

}  // namespace kivrun
