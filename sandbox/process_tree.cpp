#include "sandbox/process_tree.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <optional>
#include <poll.h>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "sandbox/paths.h"
#include "common/fs.h"
#include "common/proc.h"

namespace kivrun {

namespace {

bool allDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Every process's children from a scan of all of /proc: the fallback where a kernel lacks the
// per-thread children lists.
std::map<pid_t, std::vector<pid_t>> childrenFromScan() {
    std::map<pid_t, std::vector<pid_t>> children;
    DIR* d = ::opendir("/proc");
    if (!d) return children;
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (!allDigits(name) || name.size() > 9) continue;
        pid_t pid = pid_t(std::stol(std::string(name)));
        auto stat = kiv::readStat(pid);
        if (!stat) continue;
        auto fields = kiv::statFields(*stat);
        if (fields.size() < 2) continue;
        pid_t parent = allDigits(fields[1]) && fields[1].size() < 10 ? pid_t(std::stol(std::string(fields[1]))) : 0;
        children[parent].push_back(pid);
    }
    ::closedir(d);
    return children;
}

// Reverses a breadth-first listing, so every process comes after all of its descendants; empty when
// `children` cannot tell.
template <typename ChildrenFn>
std::vector<pid_t> descendantsFirst(pid_t pid, ChildrenFn&& children) {
    std::vector<pid_t> order{pid};
    std::set<pid_t> seen{pid};
    for (size_t i = 0; i < order.size(); ++i) {
        auto kids = children(order[i]);
        if (!kids) return {};
        for (pid_t c : *kids)
            if (seen.insert(c).second) order.push_back(c);
    }
    std::reverse(order.begin(), order.end());
    return order;
}

int pidfdOpen(pid_t pid) {
    int fd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

// Gone or a zombie nobody has reaped yet: either way it runs no more.
bool ended(pid_t pid) {
    char state = kiv::processState(pid);
    return state == 0 || state == 'Z' || state == 'X';
}

}  // namespace

std::vector<pid_t> killOrder(pid_t pid) {
    // Only the sandbox's own tree is read; all of /proc only where the kernel keeps no children lists.
    auto order = descendantsFirst(pid, kiv::childrenOf);
    if (!order.empty()) return order;
    auto all = childrenFromScan();
    return descendantsFirst(pid, [&](pid_t p) -> std::optional<std::vector<pid_t>> {
        auto it = all.find(p);
        return it == all.end() ? std::vector<pid_t>{} : it->second;
    });
}

void killTree(pid_t pid) {
    // 0, -1 and 1 would reach whole groups or the host's init.
    if (pid <= 1) return;
    // Taken before the kill: readable once `pid` has exited, reaped or not, and never another
    // process that reuses the id.
    kiv::Fd pidfd(pidfdOpen(pid));
    for (pid_t p : killOrder(pid)) {
        if (p == pid && pidfd)
            ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
        else
            ::kill(p, SIGKILL);
    }
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::seconds(1);
    if (pidfd) {
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) break;
            pollfd p{pidfd.get(), POLLIN, 0};
            int n = ::poll(&p, 1, int(left));
            if (n > 0 || (n < 0 && errno != EINTR)) break;
        }
        ::waitpid(pid, nullptr, WNOHANG);
        return;
    }
    while (Clock::now() < deadline) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid || ended(pid)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

bool launcherOf(pid_t pid, std::string_view kiv) {
    if (pid <= 0 || kiv.empty()) return false;
    auto args = kiv::readCmdline(pid);
    if (!args || args->empty()) return false;
    std::string want = cleanPath(kiv);
    // Both launchers name the folder itself (bubblewrap's bind) or its spec file (unshare's init).
    for (const auto& a : *args) {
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
    for (const auto& a : *args) {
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
