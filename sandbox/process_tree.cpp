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

namespace {

// Gives a folder the owner permissions its removal needs; set-id and sticky bits are dropped. A link
// put in the folder's place since its status was read is not followed.
void openUp(int parentfd, const char* name, const struct stat& st) {
    if ((st.st_mode & 0700) != 0700) ::fchmodat(parentfd, name, (st.st_mode & 0777) | 0700, AT_SYMLINK_NOFOLLOW);
}

void remember(std::optional<kiv::Error>& first, kiv::Error e) {
    if (!first) first = std::move(e);
}

// Removes everything inside the open folder `dirfd` (whose path is `path`), then nothing else.
void emptyDir(int dirfd, const std::string& path, std::optional<kiv::Error>& first) {
    int fd = ::dup(dirfd);
    if (fd < 0) {
        remember(first, kiv::osError("dup", path, errno));
        return;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    for (const auto& name : listNames(fd)) {
        std::string child = path + "/" + name;
        struct stat st;
        if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) remember(first, kiv::osError("lstat", child, errno));
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            openUp(dirfd, name.c_str(), st);
            kiv::Fd sub(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub) {
                if (errno != ENOENT) remember(first, kiv::osError("open", child, errno));
            } else {
                emptyDir(sub.get(), child, first);
            }
            if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
                remember(first, kiv::osError("unlinkat", child, errno));
        } else if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
            remember(first, kiv::osError("unlinkat", child, errno));
        }
    }
}

}  // namespace

void allowDeepTrees() {
    struct rlimit lim;
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
}

kiv::Result<> removeTree(const std::string& path) {
    if (path.empty()) return kiv::fail("refusing to remove an empty path");
    allowDeepTrees();
    std::string clean = absPath(path);
    if (clean == "/") return kiv::fail("refusing to remove " + clean);
    size_t slash = clean.rfind('/');
    std::string parent = slash == 0 ? "/" : clean.substr(0, slash);
    std::string base = clean.substr(slash + 1);
    kiv::Fd pfd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!pfd) {
        if (errno == ENOENT || errno == ENOTDIR) return {};
        return kiv::failOS("open", parent);
    }
    struct stat st;
    if (::fstatat(pfd.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return kiv::failOS("lstat", clean);
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(pfd.get(), base.c_str(), 0) != 0 && errno != ENOENT) return kiv::failOS("unlinkat", clean);
        return {};
    }
    std::optional<kiv::Error> first;
    openUp(pfd.get(), base.c_str(), st);
    kiv::Fd dfd(::openat(pfd.get(), base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dfd) {
        if (errno != ENOENT) remember(first, kiv::osError("open", clean, errno));
    } else {
        emptyDir(dfd.get(), clean, first);
    }
    if (::unlinkat(pfd.get(), base.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        remember(first, kiv::osError("unlinkat", clean, errno));
    if (first) return std::unexpected(*first);
    return {};
}

}  // namespace kivrun
