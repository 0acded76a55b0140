/*
 * Builds the launcher command lines and starts helper programs. unshareCommand is the root path.
 * bwrapCommand binds host files under /.tarv and records the paths that spec.json must use inside.
 * With subordinate ids, bubblewrap is told to report its child on descriptor 3 and to wait on
 * descriptor 4. mapIDs reads that report, runs newuidmap and newgidmap on the child, then releases
 * bubblewrap with one byte. spawnProcess gives a started program exactly the descriptors it is
 * asked for.
 */
#include "sandbox/launch.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "sandbox/process.h"
#include "common/fs.h"
#include "common/spawn.h"
#include "common/text.h"

extern char** environ;

namespace kivrun {

using kiv::Fd;
using kiv::Result;
using kiv::errnoText;
using kiv::fail;

LaunchCommand unshareCommand(const std::string& unshare, const std::string& self, const std::string& kiv) {
    // --fork is needed with --pid so that the init child, not unshare itself, lives in the new PID
    // namespace; --kill-child ties the child's life to unshare.
    return {unshare,
            {"--mount", "--pid", "--fork", "--ipc", "--uts", "--propagation", "private", "--kill-child", "--", self,
             "init", kiv + "/spec.json"}};
}

BwrapPlan bwrapCommand(const BwrapInput& in) {
    BwrapPlan p;
    p.cmd.program = in.bwrap;
    auto& a = p.cmd.args;
    // The fixed prefix keeps this exact order. It makes the caller root inside, binds the image
    // read-only and the sandbox folder read-write, and places kivrun and kivd read-only under
    // /.tarv.
    a = {"--unshare-user", "--uid", "0", "--gid", "0", "--unshare-pid", "--unshare-ipc", "--unshare-uts",
         "--unshare-cgroup-try", "--hostname", "tarvik-kiv", "--cap-add", "ALL", "--new-session", "--dev", "/dev",
         "--proc", "/proc", "--ro-bind", "/sys", "/sys", "--dir", "/.tarv/merged", "--ro-bind", in.lower,
         "/.tarv/lower", "--bind", in.kiv, "/.tarv/kiv", "--ro-bind", in.self, "/.tarv/kivrun", "--ro-bind", in.kivd,
         "/.tarv/kivd"};
    // The numbers 3 and 4 must match the descriptors the caller places in bubblewrap through
    // ProcessOptions::fds.
    if (in.subuid) a.insert(a.end(), {"--userns-block-fd", "4", "--info-fd", "3"});
    if (!in.resolv.empty()) {
        // --ro-bind-try skips a source that does not exist.
        a.insert(a.end(), {"--ro-bind-try", in.resolv, "/.tarv/resolv.conf"});
        p.resolv = "/.tarv/resolv.conf";
    }
    if (!in.fuse.empty()) {
        a.insert(a.end(), {"--dev-bind-try", "/dev/fuse", "/dev/fuse", "--ro-bind", in.fuse, "/.tarv/fuse-overlayfs"});
        // fuse-overlayfs is a dynamic program of the host: it needs the host's libraries.
        for (const char* lib : {"/usr", "/lib", "/lib64", "/lib32", "/etc/ld.so.cache"})
            a.insert(a.end(), {"--ro-bind-try", lib, lib});
        p.fuse = "/.tarv/fuse-overlayfs";
    }
    // Each source gets its own /.tarv/b/N, and the plan keeps the target. For example, binds {/b
    // to /y, rw} and {/a to /x, ro} become --bind /b /.tarv/b/0 and --ro-bind /a /.tarv/b/1.
    for (size_t i = 0; i < in.binds.size(); ++i) {
        const auto& b = in.binds[i];
        std::string inside = "/.tarv/b/" + std::to_string(i);
        a.insert(a.end(), {b.ro ? "--ro-bind" : "--bind", b.src, inside});
        p.binds.push_back({inside, b.dst, b.ro});
    }
    // init reads the spec through the bound sandbox folder.
    a.insert(a.end(), {"--chdir", "/", "--", "/.tarv/kivrun", "init", "/.tarv/kiv/spec.json"});
    return p;
}

Result<pid_t> spawnProcess(const std::string& program, const std::vector<std::string>& args,
                           const ProcessOptions& opts) {
    // One null device serves every slot given as a negative number.
    Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null) return kiv::failOS("open", "/dev/null");
    // Each source is first copied above the numbers the child uses, so that a dup2 onto 0..4 never
    // overwrites a source that is still to be placed.
    std::vector<Fd> held;
    std::vector<std::pair<int, int>> moves;
    auto place = [&](int src, int dst) -> Result<> {
        // F_DUPFD_CLOEXEC with 10 places each copy at 10 or above. For example, if extra.r is
        // descriptor 3 and must become 4 while extra.w becomes 3, placing 3 first would close
        // extra.r; the copies avoid that.
        Fd copy(::fcntl(src < 0 ? null.get() : src, F_DUPFD_CLOEXEC, 10));
        if (!copy) return kiv::failOS("dup", "", errno);
        moves.emplace_back(copy.get(), dst);
        // The copies are kept open in `held` until spawn has run, and they close when this
        // function returns.
        held.push_back(std::move(copy));
        return {};
    };
    // Slots are placed in order: stdin, stdout, stderr, then the extra pairs; the first failure
    // stops with the dup error.
    if (auto r = place(opts.stdinFd, 0); !r) return std::unexpected(r.error());
    if (auto r = place(opts.stdoutFd, 1); !r) return std::unexpected(r.error());
    if (auto r = place(opts.stderrFd, 2); !r) return std::unexpected(r.error());
    for (auto [src, dst] : opts.fds)
        if (auto r = place(src, dst); !r) return std::unexpected(r.error());

    kiv::SpawnOptions o;
    o.program = program;
    o.argv.push_back(program);
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    // With inheritEnv false the child gets opts.env, so an empty list means an empty environment.
    if (!opts.inheritEnv) o.env = opts.env;
    // Descriptors kivrun inherited without close-on-exec must not reach the sandbox either.
    for (auto [src, dst] : moves) o.fds.push_back(kiv::SpawnFd::copy(src, dst));
    o.setsid = opts.setsid;
    auto pid = kiv::spawn(o);
    // The spawn error is prefixed with "fork/exec" and the program.
    if (!pid) return fail("fork/exec " + program, pid.error());
    return *pid;
}

namespace {

// Reads one JSON value from `fd` and no further: bubblewrap keeps the pipe open while it waits for the
// maps, so the end of input cannot mark the end of the report.
Result<std::string> readOneJSON(int fd, std::chrono::steady_clock::time_point deadline) {
    // The value is read one byte at a time, so nothing past its closing bracket is taken from the
    // pipe. Depth counts brackets outside strings.
    std::string text;
    int depth = 0;
    bool started = false, inString = false, escape = false;
    for (;;) {
        // The time left is worked out again on each pass, so signals and partial reads never
        // stretch the overall deadline.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return fail("bwrap did not report its child");
        struct pollfd pfd{fd, POLLIN, 0};
        int r = ::poll(&pfd, 1, int(left.count()));
        if (r < 0) {
            if (errno == EINTR) continue;
            return kiv::failOS("poll", "bwrap info");
        }
        // A poll timeout goes back to the top, where the deadline check ends the wait.
        if (r == 0) continue;
        char c;
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return fail("read bwrap info: " + errnoText(errno), errno);
        }
        // EOF before any value gives "EOF"; EOF inside a value gives "unexpected EOF".
        if (n == 0) return fail(started ? "bwrap info: unexpected EOF" : "bwrap info: EOF");
        text += c;
        if (!started) {
            // Leading whitespace is skipped but kept in the text.
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
            if (c != '{' && c != '[')
                return fail(std::string("bwrap info: invalid character '") + c + "' looking for beginning of value");
            started = true;
            depth = 1;
            continue;
        }
        // Inside a string only the closing quote counts, and a backslash hides the next byte. So
        // in {"a":"}"} the inner } leaves the depth at 1.
        if (inString) {
            if (escape) escape = false;
            else if (c == '\\') escape = true;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') inString = true;
        else if (c == '{' || c == '[') ++depth;
        else if ((c == '}' || c == ']') && --depth == 0) return text;
    }
}

Result<> runMap(const std::string& name, const std::string& tool, const std::vector<std::string>& args) {
    std::vector<std::string> argv{tool};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = runCapture(argv, nullptr, true);
    // The error reads as the tool's name, the run's status text and its trimmed output, for
    // example "newuidmap: exit status 1" followed by the output.
    if (!r.ok()) return fail(name + ": " + r.text() + " " + std::string(kiv::trimSpace(r.output)));
    return {};
}

}  // namespace

Result<> mapIDs(int info, int block, const IDMap& idmap) {
    // bubblewrap gets ten seconds to report its child.
    auto text = readOneJSON(info, std::chrono::steady_clock::now() + std::chrono::seconds(10));
    if (!text) return std::unexpected(text.error());
    // Parsing without exceptions turns bad JSON into a discarded value, which is checked next.
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return fail("bwrap info: not a JSON object");
    auto it = j.find("child-pid");
    // The child pid must be a positive integer.
    if (it == j.end() || !it->is_number_integer() || it->get<int64_t>() <= 0)
        return fail("bwrap info: no child-pid");
    std::string child = std::to_string(it->get<int64_t>());
    // Inside id 0 maps to the caller's uid, and ids 1 upward map to the range. With uidStart
    // 100000 and uidCount 65536 the arguments end "1 1 100000 65535".
    if (auto r = runMap("newuidmap", idmap.newUIDMap,
                        {child, "0", std::to_string(::getuid()), "1", "1", std::to_string(idmap.uidStart),
                         std::to_string(idmap.uidCount - 1)});
        !r)
        return r;
    if (auto r = runMap("newgidmap", idmap.newGIDMap,
                        {child, "0", std::to_string(::getgid()), "1", "1", std::to_string(idmap.gidStart),
                         std::to_string(idmap.gidCount - 1)});
        !r)
        return r;
    // A bubblewrap that died meanwhile leaves no reader: take EPIPE as an error, not as SIGPIPE.
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    // SIGPIPE is blocked for this thread only, and the old mask is kept so it can be restored
    // after the write.
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    char one = 1;
    ssize_t n;
    do n = ::write(block, &one, 1);
    while (n < 0 && errno == EINTR);
    // errno is saved before the mask calls, which could change it.
    int err = errno;
    // A pending SIGPIPE raised by the failed write is consumed at once, so restoring the mask
    // cannot deliver it. If SIGPIPE was already blocked before, it is left pending as it was.
    if (n < 0 && err == EPIPE && !sigismember(&old, SIGPIPE)) {
        struct timespec zero{};
        ::sigtimedwait(&pipeSet, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // The check n != 1 covers both a write error and a write of zero bytes.
    if (n != 1) return fail("write bwrap block: " + errnoText(err), err);
    return {};
}

}  // namespace kivrun
