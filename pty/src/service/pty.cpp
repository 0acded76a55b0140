/*
 * Wraps a Linux pseudo-terminal and the child process run on it. openPtyPair opens the master,
 * makes it non-blocking, opens its slave, sets the window size and attaches an eventfd-based
 * PtyCancel. The master hands out any number of PtyReader duplicates and one PtyWriter, all
 * sharing that cancel. Their waits poll both the descriptor and the eventfd, so one cancel() ends
 * them with ECANCELED. spawnChild starts the program in a new session with the slave on
 * descriptors 0 to 2. The shared ChildProcess record, with a pidfd when one opens, serves
 * PtyChild::wait and ChildSignaller.
 */
#include "service/pty.h"

#include "common/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// The process's own environment, copied by ChildCommand's constructor.
extern char** environ;

#ifndef P_PIDFD
// Linux's idtype for waitid on a pidfd, for headers that lack it.
#define P_PIDFD 3
#endif

namespace vantor::service {

namespace {

// Waits until `fd` is ready for `events` or the terminal's I/O is cancelled (ECANCELED).
Result<void> waitReady(int fd, short events, const PtyCancel& cancel) {
    for (;;) {
        pollfd p[2] = {{fd, events, 0}, {cancel.fd(), POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return failNumberedOs();
        }
        // Checked before the data descriptor, so a cancel wins even when data is ready too. The
        // wait never reads the counter, so after cancel() the eventfd stays readable and later
        // waits end at once.
        if (p[1].revents) return failNumberedOs(ECANCELED);
        // Any revents counts as ready, POLLHUP and POLLERR included; the read or write that
        // follows reports the condition.
        if (p[0].revents) return {};
    }
}

Result<kiv::Fd> dupCloexec(int fd) {
    // The duplicate is close-on-exec like the master, so spawned programs do not inherit it.
    int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (d < 0) return failNumberedOs();
    return kiv::Fd(d);
}

}  // namespace

Result<std::shared_ptr<PtyCancel>> PtyCancel::create() {
    // Non-blocking, so cancel()'s write never stalls its caller.
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return failNumberedOs();
    return std::shared_ptr<PtyCancel>(new PtyCancel(kiv::Fd(fd)));
}

void PtyCancel::cancel() {
    uint64_t one = 1;
    // The result is ignored; repeated cancels just add to the counter.
    [[maybe_unused]] ssize_t n = ::write(fd_.get(), &one, sizeof one);
}

Result<size_t> PtyReader::read(std::span<uint8_t> buf) {
    for (;;) {
        if (auto r = waitReady(fd_.get(), POLLIN, *cancel_); !r) return std::unexpected(r.error());
        ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
        // A 0 return is passed through, leaving end of input to the caller.
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EAGAIN) continue;  // the master is non-blocking so a cancel can always get through
        return failNumberedOs();
    }
}

Result<void> PtyWriter::writeAll(std::span<const uint8_t> data) {
    while (!data.empty()) {
        // Every round waits first, so a full master does not spin, and a cancel stops the write
        // with the rest of data unsent.
        if (auto r = waitReady(fd_.get(), POLLOUT, *cancel_); !r) return r;
        ssize_t n = ::write(fd_.get(), data.data(), data.size());
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return failNumberedOs();
        }
        // A short write advances the span, and only the unwritten rest is retried.
        data = data.subspan(static_cast<size_t>(n));
    }
    return {};
}

Result<PtyReader> PtyMaster::duplicateReader() {
    auto fd = dupCloexec(fd_.get());
    if (!fd) return std::unexpected(fd.error());
    // Each reader is its own descriptor sharing the master's cancel.
    return PtyReader(std::move(*fd), cancel_);
}

Result<PtyWriter> PtyMaster::openWriter() {
    if (writerTaken_) return fail("PTY writer already taken");
    auto fd = dupCloexec(fd_.get());
    if (!fd) return std::unexpected(fd.error());
    // Set only after the dup succeeded, so a failed dup leaves the writer available.
    writerTaken_ = true;
    return PtyWriter(std::move(*fd), cancel_);
}

Result<void> PtyMaster::resize(uint16_t rows, uint16_t cols) {
    winsize ws{};
    ws.ws_row = rows;
    ws.ws_col = cols;
    // The kernel sends SIGWINCH to the slave's foreground process group when the size changes.
    if (::ioctl(fd_.get(), TIOCSWINSZ, &ws) < 0) return failNumberedOs();
    return {};
}

std::optional<pid_t> PtyMaster::foregroundGroup() const {
    pid_t pg = ::tcgetpgrp(fd_.get());
    // Errors (-1) and any non-positive group become nullopt.
    if (pg <= 0) return std::nullopt;
    return pg;
}

std::optional<std::filesystem::path> PtyMaster::ttyPath() const {
    if (ttyPath_.empty()) return std::nullopt;
    return std::filesystem::path(ttyPath_);
}

Result<PtyPair> openPtyPair(uint16_t rows, uint16_t cols) {
    PtyPair pair;
    // O_NOCTTY keeps this process from taking the terminal as its controlling terminal.
    int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0) return failNumberedOs();
    // Stored in the pair at once, so every early return below leaves the descriptor held by the
    // pair.
    pair.master.fd_.reset(m);
    if (::grantpt(m) < 0 || ::unlockpt(m) < 0) return failNumberedOs();
    char name[128];
    // ptsname_r returns its error number instead of setting errno, so rc is passed on.
    if (int rc = ::ptsname_r(m, name, sizeof name); rc != 0) return failNumberedOs(rc);
    pair.master.ttyPath_ = name;
    pair.slave.path_ = name;
    // TIOCGPTPEER opens the slave from the master without a path lookup; if the ioctl fails, the
    // slave is opened by name.
    int s = ::ioctl(m, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (s < 0) s = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (s < 0) return failNumberedOs();
    pair.slave.fd_.reset(s);
    int flags = ::fcntl(m, F_GETFL);
    // Only the master becomes non-blocking; the slave descriptor keeps blocking I/O.
    if (flags < 0 || ::fcntl(m, F_SETFL, flags | O_NONBLOCK) < 0) return failNumberedOs();
    if (auto r = pair.master.resize(rows, cols); !r) return std::unexpected(r.error());
    auto cancel = PtyCancel::create();
    if (!cancel) return std::unexpected(cancel.error());
    pair.master.cancel_ = std::move(*cancel);
    return pair;
}

ChildCommand::ChildCommand(std::string program) {
    argv_.push_back(std::move(program));
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        auto eq = kv.find('=');
        // Entries without '=', or with an empty name, are skipped, and a repeated name keeps its
        // last value. Example: "=x" is dropped, and "A=1" then "A=2" gives A=2.
        if (eq == std::string_view::npos || eq == 0) continue;
        env_.insert_or_assign(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
}

std::optional<std::filesystem::path> childStartDir(const ChildCommand& cmd) {
    auto isDir = [](const std::filesystem::path& p) {
        std::error_code ec;
        return !p.empty() && std::filesystem::is_directory(p, ec);
    };
    // Tried in order: the explicit cwd, HOME from the child's environment, then the user's home
    // from the passwd database. Each must be an existing directory.
    if (cmd.cwd() && isDir(*cmd.cwd())) return *cmd.cwd();
    if (auto it = cmd.environment().find("HOME"); it != cmd.environment().end() && isDir(it->second))
        return std::filesystem::path(it->second);
    passwd pw{};
    passwd* found = nullptr;
    // If the record doesn't fit, getpwuid_r fails and the passwd step is skipped.
    std::vector<char> buf(16384);
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        isDir(found->pw_dir))
        return std::filesystem::path(found->pw_dir);
    return std::nullopt;  // no usable folder: the child starts where the daemon runs rather than not at all
}

Result<std::string> resolveProgram(const ChildCommand& cmd, const std::optional<std::filesystem::path>& dir) {
    const std::string& program = cmd.argv().front();
    if (program.empty()) return failNumberedOs(ENOENT);
    // A name containing '/' is used as given, with no PATH search and no check here.
    if (program.find('/') != std::string::npos) return program;
    // Used only when the child's environment has no PATH.
    std::string path = "/usr/local/bin:/usr/bin:/bin";
    if (auto it = cmd.environment().find("PATH"); it != cmd.environment().end()) path = it->second;
    int firstError = ENOENT;
    size_t start = 0;
    for (;;) {
        size_t end = path.find(':', start);
        std::string entry = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // An empty entry means the current folder. Example: PATH "/a::b" with "ls" tries /a/ls,
        // ./ls and b/ls.
        std::filesystem::path candidate = std::filesystem::path(entry.empty() ? "." : entry) / program;
        // A relative entry is found from the child's folder, where the program will be started.
        std::filesystem::path check = candidate.is_absolute() || !dir ? candidate : *dir / candidate;
        struct stat st{};
        if (::stat(check.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            // The first executable regular file wins; candidate is returned without dir, since
            // spawnChild starts the child in dir.
            if (::access(check.c_str(), X_OK) == 0) return candidate.string();
            // A match that isn't executable turns the final error into EACCES, but the search goes
            // on.
            firstError = EACCES;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return failNumberedOs(firstError);
}

Result<PtyChild> spawnChild(const PtySlave& slave, const ChildCommand& cmd) {
    auto dir = childStartDir(cmd);
    // Resolved against the folder the child will start in, so relative PATH entries point where
    // the child will look.
    auto program = resolveProgram(cmd, dir);
    if (!program) return std::unexpected(program.error());

    kiv::SpawnOptions o;
    o.program = *program;
    o.argv = cmd.argv();
    std::vector<std::string> env;
    env.reserve(cmd.environment().size());
    // The environment map becomes "name=value" strings, in the map's iteration order.
    for (const auto& [k, v] : cmd.environment()) env.push_back(k + "=" + v);
    o.env = std::move(env);
    if (dir) o.cwd = dir->string();
    // The child leads a new session and process group, so its pid is also the group id that
    // killGroup signals.
    o.setsid = true;
    // Opened after setsid and without O_NOCTTY, the slave becomes the child's controlling terminal.
    o.fds = {kiv::SpawnFd::open(0, slave.path(), O_RDWR), kiv::SpawnFd::copy(0, 1), kiv::SpawnFd::copy(0, 2)};
    auto spawned = kiv::spawn(o);
    // spawn's error carries its own errno value, which is passed on.
    if (!spawned) return failNumberedOs(spawned.error().err);
    pid_t pid = *spawned;

    auto proc = std::make_shared<detail::ChildProcess>();
    proc->pid = pid;
    // Nobody reaps the child but its waiter, so the id cannot have been reused yet.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // Without a pidfd, wait and the signallers fall back to the plain pid.
    if (pidfd >= 0) {
        ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
        proc->pidfd.reset(pidfd);
    }
    return PtyChild(std::move(proc));
}

std::optional<uint32_t> PtyChild::processId() const {
    if (!proc_ || proc_->pid <= 0) return std::nullopt;
    return static_cast<uint32_t>(proc_->pid);
}

Result<uint32_t> PtyChild::wait() {
    if (!proc_) return fail("no child process");
    for (;;) {
        siginfo_t info{};
        // With only WEXITED, stops and continues are not reported, so a successful call means the
        // child has ended.
        int rc = proc_->pidfd ? ::waitid(static_cast<idtype_t>(P_PIDFD), proc_->pidfd.get(), &info, WEXITED)
                                      : ::waitid(P_PID, proc_->pid, &info, WEXITED);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return failNumberedOs();
        }
        proc_->reaped = true;
        // A normal exit gives its status; a death by signal gives 128 plus the signal number, e.g.
        // SIGKILL (9) gives 137.
        if (info.si_code == CLD_EXITED) return static_cast<uint32_t>(info.si_status);
        return static_cast<uint32_t>(128 + info.si_status);
    }
}

Result<void> ChildSignaller::hangUp() {
    if (!proc_ || proc_->pid <= 0) return {};
    // The exchange means SIGHUP is sent at most once across all signallers of this child; a reaped
    // child is skipped, since its pid may then name another process.
    if (proc_->reaped || proc_->hungUp.exchange(true)) return {};
    int rc = proc_->pidfd ? static_cast<int>(::syscall(SYS_pidfd_send_signal, proc_->pidfd.get(), SIGHUP, nullptr, 0))
                                  : ::kill(proc_->pid, SIGHUP);
    if (rc < 0) return failNumberedOs();
    return {};
}

}  // namespace vantor::service

namespace vantor::service {

// Sends SIGKILL to the child through its pidfd when one exists, then to its whole process group by
// negative pid, which reaches descendants still in that group. Both results are ignored.
void ChildSignaller::killGroup() {
    if (!proc_ || proc_->pid <= 0 || proc_->reaped) return;
    // While the child is unreaped its id, which is also its group's id, cannot name anyone else.
    if (proc_->pidfd) ::syscall(SYS_pidfd_send_signal, proc_->pidfd.get(), SIGKILL, nullptr, 0);
    ::kill(-proc_->pid, SIGKILL);
}

}  // namespace vantor::service
