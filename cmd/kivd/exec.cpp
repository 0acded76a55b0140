#include "cmd/kivd/exec.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "cmd/kivd/egress.h"
#include "cmd/kivd/shims.h"
#include "cmd/kivd/gate.h"
#include "cmd/kivd/shadows.h"
#include "cmd/kivd/handback.h"
#include "common/fs.h"
#include "common/spawn.h"
#include "common/text.h"
#include "proto/exitinfo.h"
#include "proto/frame.h"

namespace kivd {

using namespace std::chrono_literals;

namespace {

// Output is framed in pieces of at most this size; the command's output pipes are enlarged to hold a
// few of them, so a producer of large blocks is not stopped every 64 KiB.
constexpr size_t kOutputChunk = proto::kMaxFrame;
constexpr int kOutputPipeSize = 1 << 20;
// Standard input waiting for a command that does not read it; past this the reader stops taking frames.
constexpr size_t kStdinQueueLimit = 4 << 20;

int64_t nowNs() { return Steady::now().time_since_epoch().count(); }

void signalEvent(int fd) {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
}

struct Launch {
    std::string path;
    std::vector<std::string> argv, env;
    std::string cwd;
    bool drop = false;
    uid_t uid = 0;
    gid_t gid = 0;
    int in = -1, out = -1, err = -1;
};

struct Started {
    pid_t pid;
    kiv::Fd pidFd;  // readable once the command has ended
};

// Starts the command in a process group of its own; a failure is known when this returns, as is
// the process group. Ignored signals stay ignored, as after a fork, except SIGPIPE, which only the
// daemon ignores.
kiv::Result<Started> startCommand(const Launch& s) {
    // A NUL inside a text would cut it short at execve: refuse it instead of running something else.
    auto hasNul = [](const std::string& t) { return t.find('\0') != std::string::npos; };
    bool nul = hasNul(s.path) || hasNul(s.cwd);
    for (const auto& a : s.argv) nul = nul || hasNul(a);
    for (const auto& e : s.env) nul = nul || hasNul(e);
    if (nul) return kiv::fail("fork/exec " + s.path + ": " + kiv::errnoText(EINVAL), EINVAL);
    kiv::SpawnOptions o;
    o.program = s.path;
    o.argv = s.argv;
    o.env = s.env;
    o.fds = {kiv::SpawnFd::copy(s.in, 0), kiv::SpawnFd::copy(s.out, 1), kiv::SpawnFd::copy(s.err, 2)};
    o.cwd = s.cwd;
    o.processGroup = true;
    if (s.drop) o.ids = {s.uid, s.gid};
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    o.defaults = pipe;
    auto pid = kiv::spawn(o);
    if (!pid) return kiv::fail("fork/exec " + s.path, pid.error());
    // Only this process reaps the child, so the pid still names it here.
    kiv::Fd pidFd(int(::syscall(SYS_pidfd_open, *pid, 0)));
    if (!pidFd) {
        int err = errno;
        ::kill(-*pid, SIGKILL);
        int status;
        while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {}
        return kiv::fail("fork/exec " + s.path + ": " + kiv::errnoText(err), err);
    }
    return Started{*pid, std::move(pidFd)};
}

// Standard input bound for the command: the reader queues, the relay loop feeds the pipe, so a
// blocked write never keeps signals or the client's loss from being seen.
struct StdinQueue {
    struct Item {
        std::string data;
        bool close = false;
    };
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Item> items;
    size_t bytes = 0;
    bool finished = false;
};

struct ExecRun {
    Conn& c;
    int pgid = 0;
    std::atomic<bool> done{false};
    kiv::Fd wake;  // the reader's news for the relay loop: input queued, or the client gone
    StdinQueue q;
    std::mutex readerMu;
    std::condition_variable readerCv;
    bool readerDone = false;
    std::string frameError;  // a malformed frame from the client (not its loss), under readerMu

    explicit ExecRun(Conn& c) : c(c) {}

    void killGroup(int sig) {
        if (pgid > 0) ::kill(-pgid, sig);
    }

    // True when the client went away (or ended its sending side) while the reader waits for queue space.
    bool clientGone() {
        pollfd p{c.fd, POLLRDHUP, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
    }

    void runReader() {
        std::vector<char> buf(64 * 1024);
        for (;;) {
            auto f = proto::readFrame(c.r, buf);
            bool lost = !f;
            if (f && f->kind == proto::kKindStdin) {
                std::unique_lock lock(q.mu);
                while (!q.finished && q.bytes > 0 && q.bytes + f->payload.size() > kStdinQueueLimit) {
                    q.cv.wait_for(lock, 50ms);
                    if (clientGone()) {
                        lost = true;
                        break;
                    }
                }
                if (!lost && !q.finished) {
                    q.items.push_back({std::string(f->payload), false});
                    q.bytes += f->payload.size();
                    signalEvent(wake.get());
                }
            } else if (f && f->kind == proto::kKindCloseStdin) {
                std::lock_guard lock(q.mu);
                q.items.push_back({{}, true});
                signalEvent(wake.get());
            } else if (f && f->kind == proto::kKindSignal) {
                killGroup(parseSignal(f->payload));
            }
            if (lost) {
                if (!done && !f && f.error().kind == kiv::ErrorKind::OverLimit) {
                    std::lock_guard lock(readerMu);
                    frameError = f.error().msg;
                }
                if (!done) killGroup(SIGKILL);
                break;
            }
        }
        {
            std::lock_guard lock(q.mu);
            q.finished = true;
        }
        signalEvent(wake.get());
        {
            std::lock_guard lock(readerMu);
            readerDone = true;
        }
        readerCv.notify_all();
    }
};

// Output pipes, standard input and the command's end, watched by one loop on the exec's own thread.
class Relay {
public:
    Relay(ExecRun& run, int outFd, int errFd, kiv::Fd stdinW, kiv::Fd pidFd, pid_t pid)
        : run_(run), stdinW_(std::move(stdinW)), pidFd_(std::move(pidFd)), pid_(pid) {
        outs_[0] = {outFd, proto::kKindStdout};
        outs_[1] = {errFd, proto::kKindStderr};
    }

    // Until the command has ended and its output is relayed: both pipes at their end, or both empty
    // for 30 ms (a background process holds them). Returns the command's wait status.
    std::optional<int> run(const Config& cfg) {
        for (;;) {
            pollfd fds[5];
            int n = 0, outAt[2] = {-1, -1}, pidAt = -1, inAt = -1;
            for (int i = 0; i < 2; ++i)
                if (outs_[i].fd >= 0) outAt[i] = n, fds[n++] = {outs_[i].fd, POLLIN, 0};
            if (!exited_) pidAt = n, fds[n++] = {pidFd_.get(), POLLIN, 0};
            if (stdinW_ && !pending_.empty()) inAt = n, fds[n++] = {stdinW_.get(), POLLOUT, 0};
            int wakeAt = n;
            fds[n++] = {run_.wake.get(), POLLIN, 0};

            int timeout = -1;
            if (exited_) {
                if (outAt[0] < 0 && outAt[1] < 0) break;
                int64_t quiet = 30'000'000 - (nowNs() - lastOutput_);
                if (quiet <= 0) break;
                timeout = int(quiet / 1'000'000) + 1;
            }
            int r = ::poll(fds, nfds_t(n), timeout);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) break;
            for (int i = 0; i < 2; ++i)
                if (outAt[i] >= 0 && fds[outAt[i]].revents) relayOutput(outs_[i]);
            if (pidAt >= 0 && fds[pidAt].revents) {
                int st = 0;
                pid_t w;
                while ((w = ::waitpid(pid_, &st, 0)) < 0 && errno == EINTR) {}
                exited_ = true;
                if (w == pid_) status_ = st;
                run_.done = true;
                handBack(cfg);
            }
            if (fds[wakeAt].revents) takeInput();
            if (inAt >= 0 && fds[inAt].revents) feedInput();
        }
        return status_;
    }

private:
    struct Output {
        int fd = -1;
        uint8_t kind = 0;
    };

    // What the pipe holds goes out as one frame; a readable pipe holding nothing has lost its writers.
    // A client that cannot be written to stops the relay of this pipe (its loss kills the command).
    void relayOutput(Output& o) {
        int pending = 0;
        if (::ioctl(o.fd, FIONREAD, &pending) != 0 || pending <= 0 ||
            !run_.c.framePipe(o.kind, o.fd, std::min<size_t>(size_t(pending), kOutputChunk))) {
            o.fd = -1;
            return;
        }
        lastOutput_ = nowNs();
    }

    void takeInput() {
        uint64_t count;
        (void)!::read(run_.wake.get(), &count, sizeof count);
        feedInput();
    }

    // Input moves from the queue a piece at a time, so a command that does not read it holds the
    // reader back at the queue's limit instead of growing this buffer.
    void pullInput() {
        {
            std::lock_guard lock(run_.q.mu);
            while (!run_.q.items.empty() && pending_.size() < kOutputChunk) {
                auto& it = run_.q.items.front();
                run_.q.bytes -= it.data.size();
                if (it.close) closeAfter_ = true;
                else if (!closeAfter_ && !broken_) pending_ += it.data;
                run_.q.items.pop_front();
            }
        }
        run_.q.cv.notify_all();
    }

    // Writes what the pipe takes now; a command that closed its input drops the rest, as writes fail.
    void feedInput() {
        for (;;) {
            if (pendingAt_ == pending_.size()) {
                pending_.clear();
                pendingAt_ = 0;
                pullInput();
                if (pending_.empty()) break;
            }
            if (!stdinW_) {
                pending_.clear();
                pendingAt_ = 0;
                continue;
            }
            ssize_t w = ::write(stdinW_.get(), pending_.data() + pendingAt_, pending_.size() - pendingAt_);
            if (w > 0) {
                pendingAt_ += size_t(w);
                continue;
            }
            if (w < 0 && errno == EINTR) continue;
            if (w < 0 && errno == EAGAIN) return;
            broken_ = true;
            stdinW_.reset();
        }
        if (closeAfter_) stdinW_.reset();
    }

    ExecRun& run_;
    Output outs_[2];
    kiv::Fd stdinW_, pidFd_;
    pid_t pid_;
    bool exited_ = false;
    std::optional<int> status_;
    int64_t lastOutput_ = nowNs();
    std::string pending_;  // input taken from the queue, written from pendingAt_ on
    size_t pendingAt_ = 0;
    bool closeAfter_ = false, broken_ = false;
};

int exitCode(int status, std::string& signal) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) {
        signal = proto::signalText(WTERMSIG(status));
        return 128 + WTERMSIG(status);
    }
    return 126;
}

}  // namespace

void runExec(Conn& c, Steady::time_point start, const Config& cfg, const proto::Request& req) {
    if (req.argv.empty()) {
        c.fail(start, "empty argv");
        return;
    }
    double waited = kiv::millis(
        gate.enter(req.wait > 0 ? std::chrono::nanoseconds(std::chrono::milliseconds(std::min<int64_t>(req.wait, 1LL << 40)))
                                : 15s));
    struct LeaveGate {
        bool in = true;
        void release() {
            if (in) gate.leave();
            in = false;
        }
        ~LeaveGate() { release(); }
    } leave;

    checkShadows(cfg);

    Launch plan;
    plan.argv = req.argv;
    if (plan.argv[0].empty() || plan.argv[0] == "$SHELL") plan.argv[0] = cfg.shell;
    auto path = lookPath(plan.argv[0], ownPath());
    plan.env = commandEnv(req.env, cfg);
    struct stat st;
    plan.cwd = !req.cwd.empty() && ::stat(req.cwd.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? req.cwd : cfg.root;
    plan.drop = cfg.uid != 0 && !req.root;
    plan.uid = uid_t(cfg.uid);
    plan.gid = gid_t(cfg.gid);

    int pin[2], pout[2], perr[2];
    bool okIn = ::pipe2(pin, O_CLOEXEC) == 0;
    bool okOut = okIn && ::pipe2(pout, O_CLOEXEC) == 0;
    bool okErr = okOut && ::pipe2(perr, O_CLOEXEC) == 0;
    // The reader's wake-up for the relay loop is made here too, so nothing can fail later.
    kiv::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!okErr || !wake) {
        if (okIn) ::close(pin[0]), ::close(pin[1]);
        if (okOut) ::close(pout[0]), ::close(pout[1]);
        if (okErr) ::close(perr[0]), ::close(perr[1]);
        c.fail(start, "pipe failed");
        return;
    }
    kiv::Fd inR(pin[0]), inW(pin[1]), outR(pout[0]), outW(pout[1]), errR(perr[0]), errW(perr[1]);
    ::fcntl(outR.get(), F_SETPIPE_SZ, kOutputPipeSize);  // best effort: a user's pipe quota may refuse it
    plan.in = inR.get();
    plan.out = outW.get();
    plan.err = errW.get();

    std::optional<Started> cmd;
    auto began = inNet([&]() -> kiv::Result<> {
        if (!path) return std::unexpected(path.error());
        plan.path = *path;
        if (::stat(plan.cwd.c_str(), &st) != 0) return kiv::failOS("chdir", plan.cwd);
        auto p = startCommand(plan);
        if (!p) return std::unexpected(p.error());
        cmd = std::move(*p);
        return {};
    });
    if (!began) {
        c.fail(start, began.error());
        return;
    }
    inR.reset();
    outW.reset();
    errW.reset();

    ExecRun run(c);
    run.pgid = cmd->pid;
    run.wake = std::move(wake);
    ::fcntl(inW.get(), F_SETFL, ::fcntl(inW.get(), F_GETFL) | O_NONBLOCK);
    // One thread reads the client's frames; this one relays everything else.
    std::thread reader([&run] { run.runReader(); });
    Relay rl(run, outR.get(), errR.get(), std::move(inW), std::move(cmd->pidFd), cmd->pid);
    auto status = rl.run(cfg);
    {
        // Input that arrives from now on is read and dropped.
        std::lock_guard lock(run.q.mu);
        run.q.finished = true;
    }
    run.q.cv.notify_all();

    std::string signal;
    int code = status ? exitCode(*status, signal) : 126;
    std::string frameError;
    {
        std::lock_guard lock(run.readerMu);
        frameError = run.frameError;
    }
    // A client that broke the framing is told so; the kill it caused is not the command's own end.
    if (!frameError.empty()) c.fail(start, frameError);
    else c.exit(code, signal, msSince(start), waited);
    outR.reset();
    errR.reset();
    leave.release();

    // The exit frame was the last one: tell the client, give it a moment to hang up, then stop reading.
    ::shutdown(c.fd, SHUT_WR);
    {
        std::unique_lock lock(run.readerMu);
        if (!run.readerCv.wait_for(lock, 2s, [&] { return run.readerDone; })) ::shutdown(c.fd, SHUT_RD);
    }
    reader.join();
}

}  // namespace kivd
