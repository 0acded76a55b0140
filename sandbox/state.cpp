/*
 * Reads a sandbox folder's state.json, decides whether its recorded launcher still runs, reads and
 * probes kivd's port, and takes an exclusive lock on the folder. Every function is independent and
 * reports failure through its return value.
 */
#include "sandbox/state.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sandbox/paths.h"
#include "sandbox/process_tree.h"
#include "common/proc.h"
#include "common/text.h"

namespace kivrun {

namespace {

// With no folder the bare name is taken from the current folder.
std::string inKiv(const std::string& kiv, const char* name) { return kiv.empty() ? name : kiv + "/" + name; }

}  // namespace

std::optional<State> readState(const std::string& kiv) {
    auto text = kiv::readFile(inKiv(kiv, "state.json"));
    if (!text) return std::nullopt;
    auto s = parseState(*text);
    if (!s) return std::nullopt;
    return *s;
}

bool alive(const std::optional<State>& state, const std::string& kiv) {
    // The pid is range-checked before narrowing to pid_t.
    if (!state || state->pid <= 0 || state->pid > INT32_MAX) return false;
    pid_t pid = pid_t(state->pid);
    if (pid == ::getpid() || pid == ::getppid()) return false;
    // Signal 0 only tests that the process exists and may be signalled.
    if (::kill(pid, 0) != 0) return false;
    auto args = kiv::readCmdline(pid);
    if (!args) return false;
    std::string_view name = args->empty() ? std::string_view() : std::string_view(args->front());
    if (size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    // An empty program name becomes ".", which matches none of the three names.
    if (name.empty()) name = ".";
    if (name != "bwrap" && name != "kivrun" && name != "unshare") return false;
    return launcherOf(pid, absPath(kiv.empty() ? "." : kiv));
}

int64_t readPort(const std::string& file) {
    auto text = kiv::readFile(file);
    if (!text) return 0;
    std::string_view s = kiv::trimSpace(*text);
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    // At most 18 digits keeps v within int64_t: " 8080\n" gives 8080, "12a" gives 0.
    if (s.empty() || s.size() > 18) return 0;
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return 0;
        v = v * 10 + (c - '0');
    }
    return neg ? -v : v;
}

bool portOpen(int64_t port) {
    if (port <= 0 || port > 65535) return false;
    kiv::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The socket is non-blocking, so connect either succeeds at once or reports EINPROGRESS.
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
    if (errno != EINPROGRESS) return false;
    pollfd p{fd.get(), POLLOUT, 0};
    // Waits up to 300 ms for the connection to finish.
    if (::poll(&p, 1, 300) != 1) return false;
    int err = 0;
    socklen_t len = sizeof err;
    // SO_ERROR tells whether the pending connect succeeded.
    return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

kiv::Result<kiv::Fd> lockKiv(const std::string& kiv) {
    kiv::Fd fd(::open(kiv.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        // A missing folder, or a path through a file, returns an empty Fd instead of an error.
        if (errno == ENOENT || errno == ENOTDIR) return kiv::Fd();
        return kiv::failOS("open", kiv);
    }
    // flock blocks until the lock is free; an interrupted wait is retried.
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return kiv::failOS("lock", kiv);
    }
    return fd;
}

}  // namespace kivrun
