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

// Output is read and framed in pieces this large; the command's output pipes are enlarged to hold a
// few of them, so a producer of large blocks is not stopped every 64 KiB.
constexpr size_t outputChunk = 256 * 1024;
constexpr int outputPipeSize = 1 << 20;
// Standard input waiting for a command that does not read it; past this the reader stops taking frames.
constexpr size_t stdinQueueLimit = 4 << 20;

int64_t nowNs() { return steady::now().time_since_epoch().count(); }

void signalEvent(int fd) {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
}

struct launch {
    std::string path;
    std::vector<std::string> argv, env;
    std::string cwd;
    bool drop = false;
    uid_t uid = 0;
    gid_t gid = 0;
    int in = -1, out = -1, err = -1;
};

// Starts the command in a process group of its own; a failure is known when this returns, as is
// the process group. Ignored signals stay ignored, as after a fork, except SIGPIPE, which only the
// daemon ignores.
kiv::Result<pid_t> startCommand(const launch& s) {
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
    return *pid;
}

// One output pipe relayed as frames of one kind. The drain may count it idle only while it waits on an
// empty pipe: a pump that holds data it has read or is blocked sending it is busy.
struct pump {
    enum : int { waiting, busy, stopped };
    int fd = -1;
    uint8_t kind = 0;
    std::atomic<int> state{busy};
    std::atomic<uint64_t> gen{0};
    std::thread t;

    bool idle() const {
        uint64_t g = gen.load();
        if (state.load() != waiting) return false;
        int pending = 0;
        if (::ioctl(fd, FIONREAD, &pending) != 0 || pending != 0) return false;
        return state.load() == waiting && gen.load() == g;
    }
};

// Standard input bound for the command: the reader queues, a writer feeds the pipe, so a blocked write
// never keeps signals or the client's loss from being seen.
struct stdinQueue {
    struct item {
        std::string data;
        bool close = false;
    };
    std::mutex mu;
    std::condition_variable cv;
    std::deque<item> items;
    size_t bytes = 0;
    bool finished = false;
};

struct execRun {
    conn& c;
    int pgid = 0;
    std::atomic<bool> done{false};
    std::atomic<int64_t> lastOutput{0};
    pump outs[2];
    std::mutex pumpMu;
    std::condition_variable pumpCv;
    kiv::Fd pumpCancel, writerCancel;
    kiv::Fd stdinW;
    stdinQueue q;
    std::mutex readerMu;
    std::condition_variable readerCv;
    bool readerDone = false;
    std::string frameError;  // a malformed frame from the client (not its loss), under readerMu

    explicit execRun(conn& c) : c(c) {}

    void runPump(pump& p) {
        std::unique_ptr<char[]> buf(new char[outputChunk]);
        for (;;) {
            p.state = pump::waiting;
            pollfd fds[2] = {{p.fd, POLLIN, 0}, {pumpCancel.get(), POLLIN, 0}};
            int r = ::poll(fds, 2, -1);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 || fds[1].revents) break;
            p.state = pump::busy;
            p.gen++;
            ssize_t n = ::read(p.fd, buf.get(), outputChunk);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) break;
            lastOutput = nowNs();
            if (!c.frame(p.kind, std::string_view(buf.get(), size_t(n)))) break;
            lastOutput = nowNs();
        }
        {
            std::lock_guard lock(pumpMu);
            p.state = pump::stopped;
        }
        pumpCv.notify_all();
    }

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
            auto f = proto::ReadFrame(c.r, buf);
            bool lost = !f;
            if (f && f->kind == proto::KindStdin) {
                std::unique_lock lock(q.mu);
                while (!q.finished && q.bytes > 0 && q.bytes + f->payload.size() > stdinQueueLimit) {
                    q.cv.wait_for(lock, 50ms);
                    if (clientGone()) {
                        lost = true;
                        break;
                    }
                }
                if (!lost && !q.finished) {
                    q.items.push_back({std::string(f->payload), false});
                    q.bytes += f->payload.size();
                    q.cv.notify_all();
                }
            } else if (f && f->kind == proto::KindCloseStdin) {
                std::lock_guard lock(q.mu);
                q.items.push_back({{}, true});
                q.cv.notify_all();
            } else if (f && f->kind == proto::KindSignal) {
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
        q.cv.notify_all();
        {
            std::lock_guard lock(readerMu);
            readerDone = true;
        }
        readerCv.notify_all();
    }

    void runWriter() {
        bool closed = false, broken = false;
        for (;;) {
            stdinQueue::item it;
            {
                std::unique_lock lock(q.mu);
                q.cv.wait(lock, [&] { return q.finished || !q.items.empty(); });
                if (q.finished) break;  // the client is gone or the exchange is over: nothing more to feed
                it = std::move(q.items.front());
                q.items.pop_front();
                q.bytes -= it.data.size();
            }
            q.cv.notify_all();
            if (it.close) {
                stdinW.reset();
                closed = true;
                continue;
            }
            if (closed || broken) continue;
            std::string_view rest = it.data;
            while (!rest.empty()) {
                ssize_t n = ::write(stdinW.get(), rest.data(), rest.size());
                if (n > 0) {
                    rest.remove_prefix(size_t(n));
                    continue;
                }
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && errno == EAGAIN) {
                    pollfd fds[2] = {{stdinW.get(), POLLOUT, 0}, {writerCancel.get(), POLLIN, 0}};
                    if (::poll(fds, 2, -1) < 0 && errno != EINTR) broken = true;
                    if (fds[1].revents) broken = true;
                    if (broken) break;
                    continue;
                }
                broken = true;  // the command closed its input: later bytes are dropped, as writes fail
                break;
            }
        }
        stdinW.reset();
    }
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

void runExec(conn& c, steady::time_point start, const config& cfg, const proto::Request& req) {
    if (req.Argv.empty()) {
        c.fail(start, "empty argv");
        return;
    }
    double waited = kiv::millis(
        gate.enter(req.Wait > 0 ? std::chrono::nanoseconds(std::chrono::milliseconds(std::min<int64_t>(req.Wait, 1LL << 40)))
                                : 15s));
    struct leaveGate {
        bool in = true;
        void release() {
            if (in) gate.leave();
            in = false;
        }
        ~leaveGate() { release(); }
    } leave;

    checkShadows(cfg);

    launch plan;
    plan.argv = req.Argv;
    if (plan.argv[0].empty() || plan.argv[0] == "$SHELL") plan.argv[0] = cfg.shell;
    auto path = lookPath(plan.argv[0], ownPath());
    plan.env = commandEnv(req.Env, cfg);
    struct stat st;
    plan.cwd = !req.Cwd.empty() && ::stat(req.Cwd.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? req.Cwd : cfg.root;
    plan.drop = cfg.uid != 0 && !req.Root;
    plan.uid = uid_t(cfg.uid);
    plan.gid = gid_t(cfg.gid);

    int pin[2], pout[2], perr[2];
    bool okIn = ::pipe2(pin, O_CLOEXEC) == 0;
    bool okOut = okIn && ::pipe2(pout, O_CLOEXEC) == 0;
    bool okErr = okOut && ::pipe2(perr, O_CLOEXEC) == 0;
    // The wake-ups that stop the pumps and the input writer are made here too, so nothing can fail later.
    kiv::Fd pumpCancel(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), writerCancel(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!okErr || !pumpCancel || !writerCancel) {
        if (okIn) ::close(pin[0]), ::close(pin[1]);
        if (okOut) ::close(pout[0]), ::close(pout[1]);
        if (okErr) ::close(perr[0]), ::close(perr[1]);
        c.fail(start, "pipe failed");
        return;
    }
    kiv::Fd inR(pin[0]), inW(pin[1]), outR(pout[0]), outW(pout[1]), errR(perr[0]), errW(perr[1]);
    ::fcntl(outR.get(), F_SETPIPE_SZ, outputPipeSize);  // best effort: a user's pipe quota may refuse it
    plan.in = inR.get();
    plan.out = outW.get();
    plan.err = errW.get();

    pid_t pid = 0;
    auto started = inNet([&]() -> kiv::Result<> {
        if (!path) return std::unexpected(path.error());
        plan.path = *path;
        if (::stat(plan.cwd.c_str(), &st) != 0) return kiv::failOS("chdir", plan.cwd);
        auto p = startCommand(plan);
        if (!p) return std::unexpected(p.error());
        pid = *p;
        return {};
    });
    if (!started) {
        c.fail(start, started.error());
        return;
    }
    inR.reset();
    outW.reset();
    errW.reset();

    execRun run(c);
    run.pgid = pid;
    run.pumpCancel = std::move(pumpCancel);
    run.writerCancel = std::move(writerCancel);
    ::fcntl(inW.get(), F_SETFL, ::fcntl(inW.get(), F_GETFL) | O_NONBLOCK);
    run.stdinW = std::move(inW);
    run.lastOutput = nowNs();
    run.outs[0].fd = outR.get();
    run.outs[0].kind = proto::KindStdout;
    run.outs[1].fd = errR.get();
    run.outs[1].kind = proto::KindStderr;
    for (auto& p : run.outs) p.t = std::thread([&run, &p] { run.runPump(p); });
    std::thread reader([&run] { run.runReader(); });
    std::thread writer([&run] { run.runWriter(); });

    int status = 0;
    bool waitedOk = true;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno == EINTR) continue;
        waitedOk = false;
        break;
    }
    run.done = true;

    handBack(cfg);

    // Drain: both pumps at their end, or both idle on empty pipes for 30 ms (a background process holds them).
    {
        std::unique_lock lock(run.pumpMu);
        for (;;) {
            bool allStopped = true, allIdle = true;
            for (auto& p : run.outs) {
                if (p.state.load() == pump::stopped) continue;
                allStopped = false;
                if (!p.idle()) allIdle = false;
            }
            if (allStopped) break;
            if (allIdle && nowNs() - run.lastOutput.load() > int64_t(30'000'000)) break;
            run.pumpCv.wait_for(lock, 10ms);
        }
    }

    std::string signal;
    int code = waitedOk ? exitCode(status, signal) : 126;
    std::string frameError;
    {
        std::lock_guard lock(run.readerMu);
        frameError = run.frameError;
    }
    // Pumps still waiting on pipes that a background process holds stop first, so the exit frame is the last.
    signalEvent(run.pumpCancel.get());
    for (auto& p : run.outs) p.t.join();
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
    signalEvent(run.writerCancel.get());
    writer.join();
}

}  // namespace kivd
