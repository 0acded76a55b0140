#include "common/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "common/fs.h"
#include "common/proc.h"
#include "tests/support/in_child.h"

namespace {

struct Ran {
    bool started = false;
    int err = 0;
    std::string out;
    int status = -1;
};

// Runs the options with standard output captured.
Ran run(kiv::SpawnOptions o) {
    Ran r;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return r;
    kiv::Fd rd(p[0]), wr(p[1]);
    o.fds.insert(o.fds.begin(), kiv::SpawnFd::copy(wr.get(), 1));
    auto pid = kiv::spawn(o);
    wr.reset();
    if (!pid) {
        r.err = pid.error().err;
        return r;
    }
    r.started = true;
    char buf[4096];
    for (ssize_t n; (n = ::read(rd.get(), buf, sizeof buf)) > 0;) r.out.append(buf, size_t(n));
    ::waitpid(*pid, &r.status, 0);
    return r;
}

kiv::SpawnOptions cmd(std::vector<std::string> argv) {
    kiv::SpawnOptions o;
    o.program = argv[0];
    o.argv = std::move(argv);
    return o;
}

// The hexadecimal mask of a "SigIgn:"-style line of /proc/PID/status.
uint64_t statusMask(const std::string& status, const std::string& key) {
    auto at = status.find(key + ":\t");
    if (at == std::string::npos) return ~uint64_t(0);
    return std::stoull(status.substr(at + key.size() + 2, 16), nullptr, 16);
}

uint64_t bit(int sig) { return uint64_t(1) << (sig - 1); }

// The parent's handlers, ignored signals and mask must not reach the child, except ignored signals
// outside `defaults`, which stay ignored as after a fork.
TEST(Spawn, ChildStartsWithCleanSignals) {
    std::string got = vantor::testing::inChild([] {
        ::signal(SIGPIPE, SIG_IGN);
        ::signal(SIGUSR1, SIG_IGN);
        ::signal(SIGUSR2, [](int) {});
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGTERM);
        ::pthread_sigmask(SIG_BLOCK, &block, nullptr);

        auto all = run(cmd({"/bin/cat", "/proc/self/status"}));
        auto keep = cmd({"/bin/cat", "/proc/self/status"});
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        keep.defaults = pipe;
        auto kept = run(keep);
        // Signals this process was started with ignored (a shell's background job ignores SIGINT
        // and SIGQUIT) stay ignored like SIGUSR1; SIGPIPE goes back to its default.
        uint64_t ours = statusMask(kiv::readFile("/proc/self/status").value_or(""), "SigIgn");
        std::string out;
        out += std::to_string(statusMask(all.out, "SigIgn")) + " " + std::to_string(statusMask(all.out, "SigBlk")) +
               " " + std::to_string(statusMask(kept.out, "SigIgn")) + " " +
               std::to_string(statusMask(kept.out, "SigBlk")) + " " + std::to_string(ours & ~bit(SIGPIPE));
        return out;
    });
    std::istringstream in(got);
    uint64_t allIgn = 1, allBlk = 1, keptIgn = 0, keptBlk = 1, want = 0;
    in >> allIgn >> allBlk >> keptIgn >> keptBlk >> want;
    EXPECT_EQ(allIgn, 0u) << got;
    EXPECT_EQ(allBlk, 0u) << got;
    EXPECT_EQ(keptIgn, want) << got;
    EXPECT_NE(keptIgn & bit(SIGUSR1), 0u) << got;
    EXPECT_EQ(keptBlk, 0u) << got;
}

TEST(Spawn, OnlyGivenDescriptorsReachTheChild) {
    kiv::Fd leak(::fcntl(0, F_DUPFD, 60));  // without close-on-exec, as an inherited one would be
    ASSERT_TRUE(leak);
    kiv::Fd given(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    auto o = cmd({"/bin/ls", "/proc/self/fd"});
    o.fds.push_back(kiv::SpawnFd::copy(given.get(), 5));
    auto r = run(o);
    ASSERT_TRUE(r.started);
    EXPECT_NE(r.out.find("\n5\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("60"), std::string::npos) << r.out;

    o.inheritOpen = true;
    r = run(o);
    EXPECT_NE(r.out.find("60"), std::string::npos) << r.out;
}

// Each step is taken in the child in order: a later descriptor may copy an earlier one.
TEST(Spawn, DescriptorsInOrderAndCwd) {
    char tmpl[] = "/tmp/spawn-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    std::string dir = tmpl, file = dir + "/out";
    auto o = cmd({"/bin/sh", "-c", "pwd; echo err >&2"});
    o.cwd = dir;
    o.fds = {kiv::SpawnFd::open(1, file, O_WRONLY | O_CREAT | O_TRUNC), kiv::SpawnFd::copy(1, 2)};
    auto pid = kiv::spawn(o);
    ASSERT_TRUE(pid) << pid.error().msg;
    int status;
    ::waitpid(*pid, &status, 0);
    EXPECT_EQ(kiv::readFile(file).value_or(""), dir + "\nerr\n");
    ::unlink(file.c_str());
    ::rmdir(dir.c_str());
}

TEST(Spawn, SessionGroupAndIds) {
    auto o = cmd({"/bin/cat", "/proc/self/stat"});
    o.processGroup = true;
    auto r = run(o);
    auto f = kiv::statFields(r.out);
    ASSERT_GE(f.size(), 4u) << r.out;
    EXPECT_EQ(r.out.substr(0, r.out.find(' ')), std::string(f[2]));  // its own group
    EXPECT_NE(std::string(f[2]), std::string(f[3]));

    o.processGroup = false;
    o.setsid = true;
    r = run(o);
    f = kiv::statFields(r.out);
    ASSERT_GE(f.size(), 4u) << r.out;
    EXPECT_EQ(r.out.substr(0, r.out.find(' ')), std::string(f[3]));  // its own session

    if (::getuid() != 0) GTEST_SKIP() << "switching ids needs root";
    o = cmd({"/usr/bin/id", "-u"});
    o.ids = {65534, 65534};
    EXPECT_EQ(run(o).out, "65534\n");
}

// A step that fails in the child comes back as its errno, with nothing left to reap.
TEST(Spawn, FailuresComeBack) {
    struct {
        const char* name;
        kiv::SpawnOptions o;
        int err;
    } cases[] = {
        {"missing program", cmd({"/nonexistent/prog"}), ENOENT},
        {"a folder", cmd({"/"}), EACCES},
        {"missing cwd", [] { auto o = cmd({"/bin/true"}); o.cwd = "/nonexistent"; return o; }(), ENOENT},
        {"bad source", [] { auto o = cmd({"/bin/true"}); o.fds = {kiv::SpawnFd::copy(999, 4)}; return o; }(), EBADF},
        {"not in PATH", [] { auto o = cmd({"no-such-program-here"}); o.searchPath = true; return o; }(), ENOENT},
    };
    for (auto& c : cases) {
        auto r = run(c.o);
        EXPECT_FALSE(r.started) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << c.name;
    }
    auto o = cmd({"true"});
    o.searchPath = true;
    auto r = run(o);
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.status, 0);
}

// In another PID namespace the kernel refuses shared memory: the copy the child gets instead must
// still run the program and report failures.
TEST(Spawn, FromACallerInAnotherPidNamespace) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root";
    // The first child is the namespace's init; once it ends no other may start there: one each.
    auto inNewPidNs = [](std::vector<std::string> argv) {
        return vantor::testing::inChild([&] {
            if (::unshare(CLONE_NEWPID) != 0) return std::string("unshare failed");
            auto r = run(cmd(argv));
            return r.out + std::to_string(r.status) + " " + std::to_string(r.err);
        });
    };
    EXPECT_EQ(inNewPidNs({"/bin/sh", "-c", "echo $$"}), "1\n0 0");
    EXPECT_EQ(inNewPidNs({"/nonexistent/prog"}), "-1 " + std::to_string(ENOENT));
}

}  // namespace
