/*
 * Tests the launch helpers. It compares bubblewrap and unshare command lines word for word, drives
 * mapIDs with scripted map tools and broken reports, and checks what spawnProcess gives a child:
 * descriptors, environment and session. Two live tests run the real bubblewrap. One has it die
 * before it reports. The other, as root, makes a plain user with a subordinate range and checks
 * the maps the child sees.
 */
#include "sandbox/launch.h"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tests/support/test_users.h"
#include "common/fs.h"

namespace kivrun {
namespace {

namespace fs = std::filesystem;
using kiv::Fd;
using Words = std::vector<std::string>;

// The fixed prefix for the input built in the Bwrap test; its 35 words are asserted there.
const Words kGroup1 = {"--unshare-user", "--uid", "0", "--gid", "0", "--unshare-pid", "--unshare-ipc",
                      "--unshare-uts", "--unshare-cgroup-try", "--hostname", "tarvik-kiv", "--cap-add", "ALL",
                      "--new-session", "--dev", "/dev", "--proc", "/proc", "--ro-bind", "/sys", "/sys", "--dir",
                      "/.tarv/merged", "--ro-bind", "/s/images/i/rootfs", "/.tarv/lower", "--bind", "/k", "/.tarv/kiv",
                      "--ro-bind", "/bin/kivrun", "/.tarv/kivrun", "--ro-bind", "/bin/kivd", "/.tarv/kivd"};
const Words kTailWords = {"--chdir", "/", "--", "/.tarv/kivrun", "init", "/.tarv/kiv/spec.json"};

Words concat(std::initializer_list<Words> parts) {
    Words out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(LaunchCommand, Unshare) {
    auto c = unshareCommand("/usr/bin/unshare", "/bin/kivrun", "/k");
    EXPECT_EQ(c.program, "/usr/bin/unshare");
    EXPECT_EQ(c.args, (Words{"--mount", "--pid", "--fork", "--ipc", "--uts", "--propagation", "private",
                             "--kill-child", "--", "/bin/kivrun", "init", "/k/spec.json"}));
}

TEST(LaunchCommand, Bwrap) {
    ASSERT_EQ(kGroup1.size(), 35u);
    const Words fuseWords = {"--dev-bind-try", "/dev/fuse", "/dev/fuse", "--ro-bind", "/usr/bin/fuse-overlayfs",
                             "/.tarv/fuse-overlayfs", "--ro-bind-try", "/usr", "/usr", "--ro-bind-try", "/lib",
                             "/lib", "--ro-bind-try", "/lib64", "/lib64", "--ro-bind-try", "/lib32", "/lib32",
                             "--ro-bind-try", "/etc/ld.so.cache", "/etc/ld.so.cache"};
    const Words resolvWords = {"--ro-bind-try", "/run/resolv.conf", "/.tarv/resolv.conf"};
    const Words subuidWords = {"--userns-block-fd", "4", "--info-fd", "3"};
    // --bind values come first in the list, --ro-bind values after them.
    const std::vector<BindSpec> binds = {{"/b", "/y", false}, {"/a", "/x", true}};
    const Words bindWords = {"--bind", "/b", "/.tarv/b/0", "--ro-bind", "/a", "/.tarv/b/1"};
    struct Case {
        const char* name;
        bool subuid;
        std::string resolv, fuse;
        std::vector<BindSpec> binds;
        Words want;
    } cases[] = {
        {"single, bare", false, "", "", {}, concat({kGroup1, kTailWords})},
        {"single, resolv", false, "/run/resolv.conf", "", {}, concat({kGroup1, resolvWords, kTailWords})},
        {"subuid, resolv", true, "/run/resolv.conf", "", {}, concat({kGroup1, subuidWords, resolvWords, kTailWords})},
        {"subuid, fuse", true, "", "/usr/bin/fuse-overlayfs", {}, concat({kGroup1, subuidWords, fuseWords, kTailWords})},
        {"single, all", false, "/run/resolv.conf", "/usr/bin/fuse-overlayfs", binds,
         concat({kGroup1, resolvWords, fuseWords, bindWords, kTailWords})},
    };
    for (const auto& c : cases) {
        // Fields follow BwrapInput's order: bwrap, lower, kiv, self, kivd, subuid, resolv, fuse,
        // binds.
        BwrapInput in{"/usr/bin/bwrap", "/s/images/i/rootfs", "/k", "/bin/kivrun", "/bin/kivd",
                      c.subuid,         c.resolv,             c.fuse, c.binds};
        auto p = bwrapCommand(in);
        EXPECT_EQ(p.cmd.program, "/usr/bin/bwrap") << c.name;
        EXPECT_EQ(p.cmd.args, c.want) << c.name;
        EXPECT_EQ(p.resolv, c.resolv.empty() ? "" : "/.tarv/resolv.conf") << c.name;
        EXPECT_EQ(p.fuse, c.fuse.empty() ? "" : "/.tarv/fuse-overlayfs") << c.name;
        ASSERT_EQ(p.binds.size(), c.binds.size()) << c.name;
        for (size_t i = 0; i < p.binds.size(); ++i) {
            // The plan's sources become /.tarv/b/ plus the index, while targets and read-only
            // flags pass through unchanged.
            EXPECT_EQ(p.binds[i].src, "/.tarv/b/" + std::to_string(i));
            EXPECT_EQ(p.binds[i].dst, c.binds[i].dst);
            EXPECT_EQ(p.binds[i].ro, c.binds[i].ro);
        }
    }
}

struct Pipe {
    Fd r, w;
    Pipe() {
        int p[2];
        // Both ends are close-on-exec, so a spawned child holds only the ends that spawnProcess
        // places for it. If pipe2 fails, both Fd stay empty.
        if (::pipe2(p, O_CLOEXEC) == 0) {
            r = Fd(p[0]);
            w = Fd(p[1]);
        }
    }
};

std::string readAll(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    return out;
}

std::string squeeze(const std::string& s) {
    std::istringstream in(s);
    std::string w, out;
    while (in >> w) out += (out.empty() ? "" : " ") + w;
    return out;
}

class MapTools : public ::testing::Test {
protected:
    kivtest::TempDir tmp{"mapids"};
    std::string dir = tmp.path();
    // A stand-in map tool that prints its arguments and fails.
    std::string echoTool() {
        std::string p = dir + "/echo-fail";
        // The script prints its arguments and exits 1, so the error message shows exactly what the
        // tool was given.
        std::ofstream(p) << "#!/bin/sh\necho \"$@\"\nexit 1\n";
        fs::permissions(p, fs::perms::owner_all);
        return p;
    }
};

TEST_F(MapTools, ArgumentsAndFailures) {
    IDMap m;
    m.mode = "subuid";
    m.uidStart = 100000;
    m.uidCount = 65536;
    m.gidStart = 200000;
    m.gidCount = 65536;
    std::string uid = std::to_string(getuid()), gid = std::to_string(getgid());
    struct Case {
        std::string uidTool, gidTool, want;
    } cases[] = {
        {echoTool(), "/bin/true", "newuidmap: exit status 1 4242 0 " + uid + " 1 1 100000 65535"},
        {"/bin/true", echoTool(), "newgidmap: exit status 1 4242 0 " + gid + " 1 1 200000 65535"},
        {"/bin/true", "/bin/true", ""},
    };
    for (const auto& c : cases) {
        m.newUIDMap = c.uidTool;
        m.newGIDMap = c.gidTool;
        Pipe info, block;
        // The report arrives in pieces and the writer stays open, as bubblewrap's does.
        ASSERT_TRUE(kiv::writeAll(info.w.get(), "{\n    \"child-pid\": 42").has_value());
        ASSERT_TRUE(kiv::writeAll(info.w.get(), "42,\n    \"cgroup-namespace\": 4026531835\n}\n").has_value());
        auto r = mapIDs(info.r.get(), block.w.get(), m);
        if (c.want.empty()) {
            ASSERT_TRUE(r.has_value()) << r.error().msg;
            // The writer is closed so readAll ends; exactly one byte of value 1 must have been
            // sent.
            block.w.reset();
            EXPECT_EQ(readAll(block.r.get()), std::string(1, '\1'));
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().msg, c.want);
        }
    }
}

TEST_F(MapTools, BadReports) {
    IDMap m;
    m.newUIDMap = m.newGIDMap = "/bin/true";
    struct Case {
        std::string text, want;
    } cases[] = {
        {"", "bwrap info: EOF"},
        {"{\"child-pid\": ", "bwrap info: unexpected EOF"},
        {"{\"other\": 1}", "bwrap info: no child-pid"},
        {"x", "bwrap info: invalid character 'x' looking for beginning of value"},
    };
    for (const auto& c : cases) {
        Pipe info, block;
        ASSERT_TRUE(kiv::writeAll(info.w.get(), c.text).has_value());
        // The writer is closed after each text, so every case ends at EOF unless the text itself
        // is rejected first.
        info.w.reset();
        auto r = mapIDs(info.r.get(), block.w.get(), m);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().msg, c.want);
    }
}

TEST(SpawnProcess, PlacesDescriptorsAndEnvironment) {
    auto run = [](const std::string& prog, const Words& args) {
        Pipe out, extra;
        ProcessOptions o;
        o.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "ONLY=this"};
        o.stdoutFd = out.w.get();
        o.stderrFd = out.w.get();
        // Handed over crosswise, so that a naive order of dup2 calls would overwrite a source.
        o.fds = {{extra.w.get(), 3}, {extra.r.get(), 4}};
        o.setsid = true;
        auto pid = spawnProcess(prog, args, o);
        EXPECT_TRUE(pid.has_value());
        if (!pid) return std::string();
        out.w.reset();
        std::string text = readAll(out.r.get());
        ::waitpid(*pid, nullptr, 0);
        return text;
    };
    // The shell prints its environment, its session id and its pid; with setsid the last two lines
    // are equal.
    std::string env = run("/bin/sh", {"-c", "env; ps -o sid= -p $$; echo $$"});
    EXPECT_NE(env.find("ONLY=this\n"), std::string::npos) << env;
    // HOME missing shows the given environment replaced the test's own.
    EXPECT_EQ(env.find("HOME="), std::string::npos) << env;
    std::istringstream lines(env);
    std::string line, last, before;
    while (std::getline(lines, line)) {
        before = last;
        last = squeeze(line);
    }
    EXPECT_EQ(before, last) << "a session of its own: " << env;
    // ls holds one more descriptor while it lists.
    EXPECT_EQ(squeeze(run("/bin/ls", {"/proc/self/fd"})), "0 1 2 3 4 5");

    auto missing = spawnProcess("/nonexistent/prog", {}, ProcessOptions{});
    ASSERT_FALSE(missing.has_value());
    // A program that cannot be started is reported through spawnProcess's error, not from a child.
    EXPECT_EQ(missing.error().msg, "fork/exec /nonexistent/prog: no such file or directory");
}

// bubblewrap that dies before its report: mapIDs answers at once, even while an unrelated child of ours
// lives on (it must not hold the pipe's write end).
TEST(MapIDsLive, BwrapExitsBeforeReporting) {
    Pipe info, block;
    // The bystander starts after the pipes exist, but close-on-exec keeps info's write end out of
    // it.
    auto bystander = spawnProcess("/bin/sleep", {"30"}, ProcessOptions{});
    ASSERT_TRUE(bystander.has_value());
    ProcessOptions o;
    o.fds = {{info.w.get(), 3}, {block.r.get(), 4}};
    // bubblewrap rejects the unknown option and exits without writing a report.
    auto pid = spawnProcess("/usr/bin/bwrap", {"--unshare-user", "--userns-block-fd", "4", "--info-fd", "3",
                                               "--no-such-option"},
                            o);
    ASSERT_TRUE(pid.has_value());
    info.w.reset();
    // Our own copies of the ends given to bubblewrap are closed; otherwise mapIDs would wait until
    // its deadline.
    block.r.reset();
    IDMap m;
    m.newUIDMap = m.newGIDMap = "/bin/true";
    auto t0 = std::chrono::steady_clock::now();
    auto r = mapIDs(info.r.get(), block.w.get(), m);
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().msg, "bwrap info: EOF");
    // Five seconds is well under mapIDs' ten-second deadline, so passing shows EOF ended the wait.
    EXPECT_LT(took, std::chrono::seconds(5));
    ::kill(*bystander, SIGKILL);
    ::waitpid(*bystander, nullptr, 0);
    ::waitpid(*pid, nullptr, 0);
}

// A real start with subordinate ids, as a plain user with a range.
TEST(MapIDsLive, SubuidMapsAsPlainUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make the test user";
    auto user = kivtest::ensureUser("kivmapsub", true);
    ASSERT_TRUE(user.ok);
    Pipe result;
    // The forked child becomes the plain user, and a pipe carries its result back because the
    // parent stays root.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        result.r.reset();
        auto report = [&](const std::string& s) {
            (void)kiv::writeAll(result.w.get(), s);
            // Each report ends the child at once with _exit.
            _exit(0);
        };
        if (!kivtest::becomeUser(user)) report("error: could not become the user");
        IDMap m = detectIDMap("auto");
        if (m.mode != "subuid") report("error: id map is " + m.mode);
        Pipe info, block, out;
        ProcessOptions o;
        o.stdoutFd = out.w.get();
        o.stderrFd = out.w.get();
        o.fds = {{info.w.get(), 3}, {block.r.get(), 4}};
        // cat prints the child's own uid_map and gid_map after mapIDs has written them.
        auto pid = spawnProcess("/usr/bin/bwrap",
                                {"--unshare-user", "--uid", "0", "--gid", "0", "--userns-block-fd", "4", "--info-fd",
                                 "3", "--ro-bind", "/", "/", "--", "/bin/cat", "/proc/self/uid_map",
                                 "/proc/self/gid_map"},
                                o);
        if (!pid) report("error: " + pid.error().msg);
        info.w.reset();
        block.r.reset();
        // Our write end of out is closed so readAll ends when cat and bubblewrap exit.
        out.w.reset();
        auto r = mapIDs(info.r.get(), block.w.get(), m);
        std::string text = readAll(out.r.get());
        int status = 0;
        ::waitpid(*pid, &status, 0);
        if (!r) report("error: " + r.error().msg + " | " + text);
        report(std::to_string(m.uidStart) + " " + std::to_string(m.gidStart) + "\n" + text);
    }
    result.w.reset();
    std::string got = readAll(result.r.get());
    ::waitpid(child, nullptr, 0);
    // The child's report must not begin with "error".
    ASSERT_EQ(got.rfind("error", 0), std::string::npos) << got;
    std::istringstream in(got);
    int64_t uidStart, gidStart;
    in >> uidStart >> gidStart;
    std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Each map has two lines: inside 0 to the user's id for one id, then inside 1 onward to the
    // range start for 65535 ids, which is the range count minus one.
    std::string want = "0 " + std::to_string(user.uid) + " 1 1 " + std::to_string(uidStart) + " 65535 0 " +
                       std::to_string(user.gid) + " 1 1 " + std::to_string(gidStart) + " 65535";
    EXPECT_EQ(squeeze(rest), want);
}

}  // namespace
}  // namespace kivrun
