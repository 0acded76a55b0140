#include "common/spawn.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <linux/close_range.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/fs.h"

extern char** environ;

namespace kiv {

std::vector<char*> cStrings(const std::vector<std::string>& v) {
    std::vector<char*> out;
    out.reserve(v.size() + 1);
    for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

namespace {

// The C library's two internal signals, which sigfillset leaves out.
constexpr int kInternalFirst = 32, kInternalLast = 33;
constexpr int kLastSignal = 64;

struct ChildFd {
    int target;
    int source;
    const char* path;  // null: a copy of source
    int flags;
};

// The kernel's form of sigaction, for the raw system call: the library's wrapper refuses the
// internal signals.
struct KernelSigaction {
    void* handler;
    unsigned long flags;
    void* restorer;
    uint64_t mask;
};

// All the child needs, prepared by the parent: the child runs in the parent's memory, so it
// allocates nothing and makes plain system calls only.
struct Plan {
    const char* program;
    char* const* argv;
    char* const* envp;
    bool search;
    const ChildFd* fds;
    size_t fdCount;
    const std::pair<unsigned, unsigned>* closeRanges;  // marked close-on-exec
    size_t closeCount;
    const char* cwd;  // null: stay
    bool setsid, processGroup, setIds;
    uid_t uid;
    gid_t gid;
    uint64_t defaults;  // bit sig-1 set: that signal goes to its default handling
    int errPipe;        // where the child reports when it does not share the parent's memory
    int err;            // set by the child when a step fails
};

__attribute__((no_sanitize("address", "undefined"))) bool failed(Plan* p, long rc) {
    if (rc < 0) p->err = errno;
    return rc < 0;
}

// Not instrumented: the sanitizers' run-time knows nothing of a second process on this stack.
__attribute__((no_sanitize("address", "undefined"))) int childMain(void* arg) {
    auto* p = static_cast<Plan*>(arg);
    // A handler would run here, in the parent's memory; each goes back to the default first.
    KernelSigaction dfl{};
    for (int sig = 1; sig <= kLastSignal; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        if (!(p->defaults & (uint64_t(1) << (sig - 1)))) {
            KernelSigaction old{};
            if (::syscall(SYS_rt_sigaction, sig, nullptr, &old, sizeof(uint64_t)) != 0) continue;
            if (old.handler == reinterpret_cast<void*>(SIG_DFL) || old.handler == reinterpret_cast<void*>(SIG_IGN))
                continue;
        }
        ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof(uint64_t));
    }
    if (p->setsid && failed(p, ::syscall(SYS_setsid))) goto fail;
    if (p->processGroup && failed(p, ::syscall(SYS_setpgid, 0, 0))) goto fail;
    // Plain calls: the library's setuid would reach into the parent's list of threads.
    if (p->setIds && (failed(p, ::syscall(SYS_setgid, p->gid)) || failed(p, ::syscall(SYS_setuid, p->uid)))) goto fail;
    if (p->cwd && failed(p, ::syscall(SYS_chdir, p->cwd))) goto fail;
    for (size_t i = 0; i < p->fdCount; ++i) {
        const ChildFd& f = p->fds[i];
        if (f.path) {
            long fd = ::syscall(SYS_openat, AT_FDCWD, f.path, f.flags, 0666);
            if (failed(p, fd)) goto fail;
            if (fd != f.target) {
                if (failed(p, ::syscall(SYS_dup2, fd, f.target))) goto fail;
                ::syscall(SYS_close, fd);
            }
        } else if (f.source == f.target) {
            if (failed(p, ::syscall(SYS_fcntl, f.target, F_SETFD, 0))) goto fail;
        } else if (failed(p, ::syscall(SYS_dup2, f.source, f.target))) {
            goto fail;
        }
    }
    for (size_t i = 0; i < p->closeCount; ++i) {
        auto [lo, hi] = p->closeRanges[i];
        if (::syscall(SYS_close_range, lo, hi, CLOSE_RANGE_CLOEXEC) != 0) ::syscall(SYS_close_range, lo, hi, 0);
    }
    {
        uint64_t none = 0;
        ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
    }
    if (p->search) ::execvpe(p->program, p->argv, p->envp);
    else ::syscall(SYS_execve, p->program, p->argv, p->envp);
    p->err = errno;
fail:
    if (p->errPipe >= 0) ::syscall(SYS_write, p->errPipe, &p->err, sizeof p->err);
    ::_exit(127);
}

// Signals 1 to 64 as the kernel's mask holds them: bit sig-1.
uint64_t signalBits(const sigset_t& set) { return set.__val[0]; }

}  // namespace

sigset_t everySignal() {
    sigset_t all;
    sigfillset(&all);
    // sigaddset refuses the internal signals; their bits are set directly.
    all.__val[0] |= (1UL << (kInternalFirst - 1)) | (1UL << (kInternalLast - 1));
    return all;
}

Result<pid_t> spawn(const SpawnOptions& o) {
    if (o.argv.empty()) return fail(errnoText(EINVAL), EINVAL);
    auto argv = cStrings(o.argv);
    std::vector<char*> envp;
    if (o.env) envp = cStrings(*o.env);

    std::vector<ChildFd> fds;
    fds.reserve(o.fds.size());
    std::vector<int> kept;
    for (const auto& f : o.fds) {
        if (f.target < 0) return fail(errnoText(EBADF), EBADF);
        fds.push_back({f.target, f.source, f.path.empty() ? nullptr : f.path.c_str(), f.flags});
        kept.push_back(f.target);
    }
    // Everything from 3 up closes at exec but the descriptors given.
    std::sort(kept.begin(), kept.end());
    std::vector<std::pair<unsigned, unsigned>> closeRanges;
    unsigned next = 3;
    for (int t : kept) {
        if (t < int(next)) continue;
        if (unsigned(t) > next) closeRanges.emplace_back(next, unsigned(t) - 1);
        next = unsigned(t) + 1;
    }
    closeRanges.emplace_back(next, ~0U);
    if (o.inheritOpen) closeRanges.clear();

    Plan plan{};
    plan.program = o.program.c_str();
    plan.argv = argv.data();
    plan.envp = o.env ? envp.data() : environ;
    plan.search = o.searchPath;
    plan.fds = fds.data();
    plan.fdCount = fds.size();
    plan.closeRanges = closeRanges.data();
    plan.closeCount = closeRanges.size();
    plan.cwd = o.cwd.empty() ? nullptr : o.cwd.c_str();
    plan.setsid = o.setsid;
    plan.processGroup = o.processGroup;
    plan.setIds = o.ids.has_value();
    if (o.ids) {
        plan.uid = o.ids->first;
        plan.gid = o.ids->second;
    }
    plan.defaults = signalBits(o.defaults ? *o.defaults : everySignal());
    plan.errPipe = -1;

    // A PATH search that falls back to a shell copies the arguments onto the child's stack. The
    // pages are only mapped, not touched, so the size costs nothing.
    long page = ::sysconf(_SC_PAGESIZE);
    size_t stackSize = 64 * 1024;
    if (o.searchPath) stackSize += (o.argv.size() + 2) * sizeof(char*);
    stackSize = (stackSize + size_t(page) - 1) / size_t(page) * size_t(page);
    void* stack = ::mmap(nullptr, stackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return fail(errnoText(errno), errno);
    char* top = static_cast<char*>(stack) + stackSize;

    // No handler of ours may run in the child before it has reset them all.
    sigset_t all = everySignal(), old;
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t pid = ::clone(childMain, top, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
    int cloneErr = errno;
    Fd errRead;
    if (pid < 0 && cloneErr == EINVAL) {
        // The kernel refuses to share memory with a child bound for another PID namespace (a
        // caller that entered one): the child gets a copy and reports through a pipe instead.
        int p[2];
        if (::pipe2(p, O_CLOEXEC) == 0) {
            errRead.reset(p[0]);
            plan.errPipe = p[1];
            pid = ::clone(childMain, top, CLONE_VFORK | SIGCHLD, &plan);
            cloneErr = errno;
            ::close(p[1]);
            if (pid > 0) {
                int e = 0;
                ssize_t n;
                do n = ::read(errRead.get(), &e, sizeof e);
                while (n < 0 && errno == EINTR);
                if (n == ssize_t(sizeof e)) plan.err = e;
            }
        } else {
            cloneErr = errno;
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::munmap(stack, stackSize);
    if (pid < 0) return fail(errnoText(cloneErr), cloneErr);
    if (plan.err != 0) {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        return fail(errnoText(plan.err), plan.err);
    }
    return pid;
}

SpawnAttr::SpawnAttr(short extraFlags) : SpawnAttr(everySignal(), extraFlags) {}

SpawnAttr::SpawnAttr(const sigset_t& defaults, short extraFlags) {
    posix_spawnattr_init(&a_);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&a_, &none);
    posix_spawnattr_setsigdefault(&a_, &defaults);
    posix_spawnattr_setflags(&a_, short(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extraFlags));
}

}  // namespace kiv
