/*
 * Starts and runs the daemon. runDaemon prepares and checks the runtime directory, takes its
 * exclusive lock, binds a private listening socket and writes a registration with a fresh instance
 * id and token, then hands all of these to Daemon. Daemon::run starts the stale-runtime sweep
 * thread and then the accept loop, which starts one thread per accepted connection and keeps a
 * second descriptor of each socket. The loop ends when the shared stopping flag is set or the
 * ownership deadline passes. The stop sequence then shuts down connections and terminals, joins
 * every thread and removes the registration, socket and lock, under a watchdog that forces an exit
 * after kCleanupTimeout.
 */
#include "daemon/daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "daemon/connection.h"
#include "daemon/log_line.h"
#include "daemon/stale_runtime_sweep.h"
#include "runtime/registration.h"
#include "runtime/runtime_dir.h"
#include "sync/thread.h"

namespace vantor::daemon {

namespace {

namespace fs = std::filesystem;
using kiv::Fd;

// One running connection thread. `done` is shared with the thread, which sets it as its last step,
// so reap can join the thread without blocking.
struct TrackedConnection {
    Fd shutdownHandle;  // a second descriptor of the socket, only to shut it down at stop
    sync::JoinHandle thread;
    std::shared_ptr<std::atomic<bool>> done;
};

// Repeats `call` while it fails with EINTR and turns any other failure into an error from errno.
// It fits only calls that return 0 on success.
Result<> retryEintr(auto call) {
    for (;;) {
        if (call() == 0) return {};
        if (errno != EINTR) return failNumberedOs();
    }
}

// Opens or creates service.lock and takes a non-blocking exclusive flock, so a second daemon on
// the same directory fails at once instead of waiting. The returned descriptor holds the lock for
// as long as it stays open.
Result<Fd> takeLock(const fs::path& runtimeDir) {
    int fd = ::open((runtimeDir / "service.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return failNumberedOs();
    Fd lock(fd);
    if (auto r = retryEintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }); !r)
        return std::unexpected(std::move(r.error()).context("another vantor-pty process already owns the service lock"));
    return lock;
}

// The socket is made non-blocking so that accept4 in the accept loop returns EAGAIN instead of
// waiting.
Result<Fd> bindListener(const fs::path& socketPath) {
    struct stat st{};
    // bind fails on a name that already exists, so whatever is at the path is unlinked first. If
    // stat fails, the code goes straight on to bind.
    if (::stat(socketPath.c_str(), &st) == 0 && ::unlink(socketPath.c_str()) != 0) return failNumberedOs();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = socketPath.string();
    // sun_path also needs room for the terminating NUL, so a path of exactly sizeof sun_path bytes
    // is refused as well.
    if (path.size() >= sizeof addr.sun_path) return failNumberedOs(ENAMETOOLONG);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return failNumberedOs();
    Fd listener(fd);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return failNumberedOs();
    if (::listen(fd, INT_MAX) != 0) return failNumberedOs();
    // bind creates the socket file, so the mode can only be set afterwards. With 0600 only the
    // owning user may connect.
    if (::chmod(path.c_str(), 0600) != 0) return failNumberedOs();
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return failNumberedOs();
    return listener;
}

// Accept failures that a later pass can get past: a shortage of descriptors, buffers or memory, or
// a client that left before it was accepted.
bool transientAcceptError(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == ECONNABORTED || err == EPROTO;
}

// Owns what a running daemon published (lock, listener, socket identity, registration) and the
// threads it started. run is called once and returns after the stop sequence.
class Daemon {
public:
    Daemon(fs::path runtimeDir, Fd lock, Fd listener, runtime::SocketIdentity socket,
           runtime::Registration registration, std::shared_ptr<DaemonShared> shared)
        : runtimeDir_(std::move(runtimeDir)),
          lock_(std::move(lock)),
          listener_(std::move(listener)),
          socket_(std::move(socket)),
          registration_(std::move(registration)),
          shared_(std::move(shared)) {}

    // The sweep thread is optional. If it can't be started, the daemon serves anyway and sweep_
    // stays not joinable.
    Result<> run() {
        auto sweep = sync::spawnNamed("vantor-pty-sweep", [dir = runtimeDir_] { staleRuntimeSweepThread(dir); });
        if (sweep) sweep_ = std::move(*sweep);
        Result<> served = acceptLoop();
        if (poisoned_) return served;  // the ownership record can't be trusted for an orderly stop
        Result<> stopped = stopSequence();
        return served ? stopped : served;  // a broken listener still stops in order, then reports
    }

private:
    // Each pass checks the stop flag and the ownership deadline, reaps finished connections, then
    // tries one non-blocking accept. Only a failed ownership lock or a non-transient accept error
    // ends the loop with an error.
    Result<> acceptLoop() {
        for (;;) {
            if (shared_->stopping.load()) return {};
            {
                auto o = shared_->ownership.lock();
                if (!o) {
                    // Setting poisoned_ makes run return without the stop sequence.
                    poisoned_ = true;
                    return std::unexpected(o.error());
                }
                // An expired deadline stops the daemon as if it had been told to. The lock is
                // released before stopping is set, and connection threads see the flag too.
                if ((**o).state.checkDeadline(std::chrono::steady_clock::now())) {
                    o->unlock();
                    shared_->stopping.store(true);
                    return {};
                }
            }
            // Reaping on every pass keeps connections_ from filling up with finished threads.
            reap();
            int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                const int err = errno;
                if (err == EINTR) continue;
                if (err == EAGAIN || err == EWOULDBLOCK) {
                    // Waits for the next connection rather than sleeping, so a request is taken at
                    // once; the deadline checks still come at least every interval.
                    pollfd p{listener_.get(), POLLIN, 0};
                    ::poll(&p, 1, int(kAcceptPollInterval.count()));
                    continue;
                }
                // Any other accept error ends the loop and goes through the stop sequence.
                // Transient ones cause a pause of kAcceptRetryPause and another try.
                if (!transientAcceptError(err)) return failNumberedOs(err);
                report(numberedOsError(err).context("vantor-pty could not accept a connection"));
                std::this_thread::sleep_for(kAcceptRetryPause);
                continue;
            }
            // A connection that could not be started is reported (rate-limited) and dropped, and
            // its Fd closes it.
            if (auto r = startConnection(Fd(fd)); !r) report(r.error());
        }
    }

    // A connection that cannot get its descriptor or thread is closed; the daemon goes on.
    Result<> startConnection(Fd connection) {
        // O_NONBLOCK is cleared explicitly, whatever flags accept4 left on the descriptor, so the
        // connection is served in blocking mode, unlike the listener.
        int flags = ::fcntl(connection.get(), F_GETFL);
        if (flags < 0 || ::fcntl(connection.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
            return std::unexpected(numberedOsError(errno).context("vantor-pty could not accept a connection"));
        // The duplicate stays with the main thread. Shutting it down at stop reaches the socket
        // the connection thread uses, which closing a duplicate would not do.
        int dup = ::fcntl(connection.get(), F_DUPFD_CLOEXEC, 0);
        if (dup < 0) return std::unexpected(numberedOsError(errno).context("vantor-pty could not accept a connection"));
        Fd handle(dup);
        auto done = std::make_shared<std::atomic<bool>>(false);
        auto thread = sync::spawnNamed(
            "vantor-pty-conn", [conn = std::move(connection), shared = shared_, reg = registration_, done]() mutable {
                auto r = serveConnection(std::move(conn), *shared, reg);
                if (!r) writeStderrLine("vantor-pty request failed: " + r.error().what());
                // The thread drops its reference to the shared state before setting done. Once
                // reap or stop sees done, the thread no longer keeps DaemonShared alive.
                shared.reset();
                done->store(true);
            });
        // On failure nothing is tracked, and `handle` closes when it goes out of scope.
        if (!thread) return std::unexpected(std::move(thread.error()).context("vantor-pty could not start a connection thread"));
        connections_.push_back({std::move(handle), std::move(*thread), std::move(done)});
        return {};
    }

    // Joins only threads that have already set done, so each join returns at once. The others stay
    // tracked.
    void reap() {
        std::erase_if(connections_, [](TrackedConnection& c) {
            if (!c.done->load()) return false;
            c.thread.join();
            return true;
        });
    }

    // Transient failures are written at most once a second, so a lasting shortage can't flood the log.
    void report(const Error& e) {
        const auto now = std::chrono::steady_clock::now();
        // lastReport_ starts at the clock's epoch, so the first failure is written.
        if (now - lastReport_ < std::chrono::seconds(1)) return;
        lastReport_ = now;
        writeStderrLine(e.what());
    }

    // The order matters. The listener closes first so no new connection arrives, then every
    // connection socket is shut down to wake its thread, terminals are shut down, threads are
    // joined and the shared state is released. Only then are the published files removed. A
    // watchdog does that removal itself and exits with status 1 if the sequence has not finished
    // within kCleanupTimeout.
    Result<> stopSequence() {
        listener_.reset();
        for (auto& c : connections_) ::shutdown(c.shutdownHandle.get(), SHUT_RDWR);
        // The one-slot channel carries only the signal that the sequence has finished.
        auto [doneTx, doneRx] = sync::channel<std::monostate>(1);
        auto watchdog = sync::spawnNamed(
            "vantor-pty-watchdog",
            [rx = std::move(doneRx), dir = runtimeDir_, reg = registration_, sock = socket_]() mutable {
                auto got = rx.recvUntil(std::chrono::steady_clock::now() + kCleanupTimeout);
                // Only a received signal ends the watchdog quietly. Any other outcome of the wait
                // leads to the forced cleanup.
                if (got) return;
                writeStderrLine("vantor-pty cleanup timed out; forcing exit");
                (void)runtime::removeRegistrationIfOurs(dir, reg.instanceId);
                runtime::removeSocketFile(sock);
                runtime::removeLockAndDir(dir);
                ::_exit(1);
            });
        shared_->registry.shutdownAll();
        for (auto& c : connections_) c.thread.join();
        connections_.clear();
        if (sweep_.joinable()) sweep_.join();
        // The main thread's reference is released after every connection thread has been joined.
        shared_.reset();
        Result<> removed = runtime::removeRegistrationIfOurs(runtimeDir_, registration_.instanceId);
        runtime::removeSocketFile(socket_);
        runtime::removeLockAndDir(runtimeDir_);
        // The watchdog is signalled only after the files are removed. Until then it can still do
        // the removal itself.
        doneTx.send(std::monostate{});
        if (watchdog) watchdog->join();
        // The lock descriptor is closed only after the directory is removed, so the lock stays
        // held during the whole cleanup.
        lock_.reset();
        // The result is that of removing the registration. The socket and directory removals
        // report nothing.
        return removed;
    }

    fs::path runtimeDir_;
    Fd lock_;
    Fd listener_;
    runtime::SocketIdentity socket_;
    runtime::Registration registration_;
    std::shared_ptr<DaemonShared> shared_;
    std::vector<TrackedConnection> connections_;
    sync::JoinHandle sweep_;
    std::chrono::steady_clock::time_point lastReport_{};
    // Set when the ownership lock fails in the accept loop.
    bool poisoned_ = false;
};

}  // namespace

// Each start step returns its error at once, before anything is served. The registration is
// written last, after the socket is bound.
Result<> runDaemon(const fs::path& runtimeDir) {
    if (auto r = runtime::createPrivateDirs(runtimeDir); !r) return r;
    struct stat st{};
    if (::stat(runtimeDir.c_str(), &st) != 0) return failNumberedOs();
    // Only a folder of ours has its mode set; the check below names a foreign one.
    if (st.st_uid == ::geteuid()) {
        if (auto r = retryEintr([&] { return ::chmod(runtimeDir.c_str(), 0700); }); !r) return r;
    }
    if (auto r = runtime::checkRuntimeDirOwnership(runtimeDir); !r) return r;
    auto lock = takeLock(runtimeDir);
    if (!lock) return std::unexpected(std::move(lock.error()));
    std::error_code ec;
    // The socket name is derived from the resolved directory path. The stale sweep derives it the
    // same way from the path of a directory descriptor.
    const fs::path canonical = fs::canonical(runtimeDir, ec);
    if (ec) return std::unexpected(numberedOsError(ec.value()).context("failed to resolve PTY runtime directory"));
    const fs::path socketDir = runtime::socketDirPath();
    if (auto r = runtime::prepareSocketDir(socketDir); !r) return r;
    const fs::path socketPath = runtime::socketPathForRuntime(socketDir, canonical);
    auto listener = bindListener(socketPath);
    if (!listener) return std::unexpected(std::move(listener.error()));
    auto identity = runtime::socketIdentity(socketPath);
    if (!identity) return std::unexpected(std::move(identity.error()));

    runtime::Registration registration;
    // instanceId names this run for `own` and for removeRegistrationIfOurs. The token is a
    // separate random id that each envelope must carry.
    registration.instanceId = runtime::randomHexId();
    registration.pid = static_cast<uint32_t>(::getpid());
    registration.socket = socketPath;
    registration.token = runtime::randomHexId();
    registration.protocol = runtime::kProtocolVersion;
    auto shared = std::make_shared<DaemonShared>(ownership::Ownership::atStart(std::chrono::steady_clock::now()));
    if (auto r = runtime::writeRegistration(runtimeDir, registration); !r) return r;

    Daemon daemon(runtimeDir, std::move(*lock), std::move(*listener), std::move(*identity), std::move(registration),
                  std::move(shared));
    return daemon.run();
}

}  // namespace vantor::daemon
