#include "sandbox/process_tree.h"

#include <fstream>
#include <gtest/gtest.h>

#include "tests/support/kivrun.h"
#include "common/fs.h"
#include "common/proc.h"

namespace kivrun {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

std::vector<pid_t> childrenOf(pid_t pid) { return kiv::childrenOf(pid).value_or(std::vector<pid_t>{}); }

// 'Z' for a zombie, 0 when the process is gone.
char stateOf(pid_t pid) { return kiv::processState(pid); }

// Returns once the child runs argv (exec closed its end of the pipe): on a busy machine a fixed
// pause may end while /proc still shows the test program's command line.
pid_t spawn(const std::vector<std::string>& argv) {
    int started[2];
    if (pipe2(started, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> av;
        for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
        av.push_back(nullptr);
        execv(av[0], av.data());
        _exit(127);
    }
    close(started[1]);
    char c;
    while (read(started[0], &c, 1) < 0 && errno == EINTR) {
    }
    close(started[0]);
    return pid;
}

TEST(KillTree, ThreeLevelsLeavesFirst) {
    // launcher (sh) -> middle (sh, kept alive by the command after sleep) -> sleep
    pid_t launcher = spawn({"/bin/sh", "-c", "/bin/sh -c 'sleep 100; :' & wait"});
    ASSERT_GT(launcher, 0);
    pid_t middle = 0, leaf = 0;
    for (int i = 0; i < 500 && !leaf; ++i) {
        auto c = childrenOf(launcher);
        if (c.size() == 1) {
            middle = c[0];
            auto g = childrenOf(middle);
            if (g.size() == 1 && stateOf(g[0]) != 0) {
                auto exe = kiv::readFile("/proc/" + std::to_string(g[0]) + "/comm");
                if (exe && exe->starts_with("sleep")) leaf = g[0];
            }
        }
        if (!leaf) std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(leaf, 0) << "the tree did not form";
    EXPECT_EQ(killOrder(launcher), (std::vector<pid_t>{leaf, middle, launcher}));

    auto start = std::chrono::steady_clock::now();
    killTree(launcher);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);  // our own child is reaped at once
    EXPECT_EQ(waitpid(launcher, nullptr, WNOHANG), -1);            // already reaped
    auto running = [](pid_t p) { return stateOf(p) != 0 && stateOf(p) != 'Z'; };
    for (int i = 0; i < 200 && (running(middle) || running(leaf)); ++i) std::this_thread::sleep_for(10ms);
    for (pid_t p : {middle, leaf}) EXPECT_TRUE(stateOf(p) == 0 || stateOf(p) == 'Z') << p;
}

TEST(KillTree, NotOurChildReturnsWithinASecondOrSo) {
    auto r = testing::runProgram({"/bin/sh", "-c", "sleep 100 >/dev/null 2>&1 & echo $!"});
    pid_t orphan = pid_t(std::stol(r.out));
    ASSERT_NE(stateOf(orphan), 0);
    auto start = std::chrono::steady_clock::now();
    killTree(orphan);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    char st = stateOf(orphan);
    EXPECT_TRUE(st == 0 || st == 'Z') << st;
}

TEST(KillTree, ZombieOfAParentThatNeverReapsIsGone) {
    // The parent execs a program that never waits: the killed child stays a zombie until the parent ends.
    auto r = testing::runProgram(
        {"/bin/sh", "-c", "sleep 100 >/dev/null 2>&1 & echo $!; exec sleep 100 >/dev/null 2>&1 & echo $!"});
    pid_t child = pid_t(std::stol(r.out));
    // The second one is this test's too, whoever became its parent: it goes at the end.
    pid_t other = pid_t(std::stol(r.out.substr(r.out.find('\n') + 1)));
    ASSERT_NE(stateOf(child), 0);
    pid_t parent = 0;
    if (auto stat = kiv::readStat(child)) {
        auto f = kiv::statFields(*stat);
        if (f.size() > 1) parent = pid_t(std::stol(std::string(f[1])));
    }
    auto start = std::chrono::steady_clock::now();
    killTree(child);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    char st = stateOf(child);
    EXPECT_TRUE(st == 0 || st == 'Z') << st;
    if (parent > 1) killTree(parent);
    auto args = kiv::readCmdline(other);
    if (args && !args->empty() && args->front() == "sleep") killTree(other);
}

TEST(KillTree, RefusesPidsThatReachGroups) {
    // Must return at once and signal nothing (we would not survive -1).
    killTree(0);
    killTree(-1);
    SUCCEED();
}

TEST(LauncherOf, NamesTheSandboxFolder) {
    TempDir dir;
    std::string kiv = dir / "kiv";
    mkdir(kiv.c_str(), 0755);
    symlink(kiv.c_str(), (dir / "link").c_str());
    // The shapes of the two launchers' command lines: KIV as a word, and KIV/spec.json.
    pid_t bw = spawn({"/bin/sh", "-c", "sleep 100; :", "--bind", kiv, "/.tarv/kiv"});
    pid_t un = spawn({"/bin/sh", "-c", "sleep 100; :", "init", kiv + "/spec.json"});
    pid_t other = spawn({"/bin/sh", "-c", "sleep 100; :", "init", dir / "kiv2/spec.json"});
    pid_t nested = spawn({"/bin/sh", "-c", "sleep 100; :", "--bind", kiv + "/sub", "/.tarv/kiv"});
    // Until each has exec'd, its command line is still this test's.
    for (pid_t p : {bw, un, other, nested}) {
        for (int i = 0; i < 500; ++i) {
            auto cmd = kiv::readCmdline(p);
            if (cmd && !cmd->empty() && cmd->front() == "/bin/sh") break;
            std::this_thread::sleep_for(5ms);
        }
    }
    EXPECT_TRUE(launcherOf(bw, kiv));
    EXPECT_TRUE(launcherOf(bw, kiv + "/"));
    EXPECT_TRUE(launcherOf(un, kiv));
    EXPECT_TRUE(launcherOf(un, dir / "link"));  // another spelling of the same folder
    EXPECT_FALSE(launcherOf(other, kiv));
    EXPECT_FALSE(launcherOf(nested, kiv));  // a sandbox folder inside this one is another sandbox
    EXPECT_FALSE(launcherOf(bw, dir / "kiv2"));
    EXPECT_FALSE(launcherOf(bw, ""));
    EXPECT_FALSE(launcherOf(getpid(), kiv));

    killSandboxTree(other, kiv);  // belongs to another folder: left alone
    std::this_thread::sleep_for(20ms);
    char state = stateOf(other);  // alive; on a busy machine it may be running or in a disk wait
    EXPECT_TRUE(state != 0 && state != 'Z' && state != 'T') << state;
    for (pid_t p : {bw, un, other, nested}) killTree(p);
    for (pid_t p : {bw, un, other, nested}) EXPECT_EQ(stateOf(p), 0);
}

void makeTree(const std::string& root) {
    mkdir(root.c_str(), 0755);
    mkdir((root + "/a").c_str(), 0755);
    mkdir((root + "/a/locked").c_str(), 0755);
    std::ofstream(root + "/a/locked/f") << "x";
    mkdir((root + "/a/locked/deeper").c_str(), 0755);
    std::ofstream(root + "/a/locked/deeper/g") << "y";
    chmod((root + "/a/locked/deeper").c_str(), 0);
    chmod((root + "/a/locked").c_str(), 0);
    chmod((root + "/a").c_str(), 02500);  // no owner write, set-group-id
}

TEST(RemoveTree, LockedFoldersAsRoot) {
    TempDir dir;
    makeTree(dir / "t");
    mkdir((dir / "outside").c_str(), 0755);
    std::ofstream(dir / "outside/keep") << "k";
    symlink((dir / "outside").c_str(), (dir / "t/link").c_str());
    ASSERT_TRUE(removeTree(dir / "t"));
    EXPECT_NE(access((dir / "t").c_str(), F_OK), 0);
    EXPECT_EQ(access((dir / "outside/keep").c_str(), F_OK), 0);  // links are not followed
    EXPECT_TRUE(removeTree(dir / "t"));                          // missing: no error
    EXPECT_TRUE(removeTree(dir / "outside/keep"));               // a plain file
    EXPECT_NE(access((dir / "outside/keep").c_str(), F_OK), 0);
}

TEST(RemoveTree, RefusesRootAndEmpty) {
    for (std::string p : {"", "/", "//", "/..", "/tmp/../"}) {
        auto r = removeTree(p);
        EXPECT_FALSE(r) << p;
    }
}

TEST(RemoveTree, AsPlainUser) {
    auto user = testing::ensureUser("kivrcli-sub", true);
    ASSERT_NE(user.uid, 0u);
    TempDir dir;
    std::string root = dir / "t";
    mkdir(root.c_str(), 0755);
    chown(root.c_str(), user.uid, user.gid);
    // The user builds a tree with locked folders and removes it.
    int st = testing::asUser(user, [&] {
        makeTree(root + "/x");
        if (access((root + "/x/a/locked/f").c_str(), F_OK) == 0) return 2;  // must be locked now
        return removeTree(root + "/x") ? 0 : 1;
    });
    EXPECT_EQ(st, 0);
    EXPECT_NE(access((root + "/x").c_str(), F_OK), 0);

    // A file in a folder of another owner stays, and the failure names it.
    mkdir((root + "/y").c_str(), 0755);
    chown((root + "/y").c_str(), user.uid, user.gid);
    mkdir((root + "/y/rootdir").c_str(), 0755);
    std::ofstream(root + "/y/rootdir/f") << "r";
    std::ofstream(root + "/y/mine") << "m";
    chown((root + "/y/mine").c_str(), user.uid, user.gid);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    st = testing::asUser(user, [&] {
        auto r = removeTree(root + "/y");
        std::string msg = r ? "" : r.error().msg;
        (void)!write(p[1], msg.data(), msg.size());
        return r ? 0 : 1;
    });
    close(p[1]);
    char buf[512];
    ssize_t n = read(p[0], buf, sizeof buf);
    close(p[0]);
    EXPECT_EQ(st, 1);
    EXPECT_EQ(std::string(buf, n > 0 ? size_t(n) : 0), "unlinkat " + root + "/y/rootdir/f: permission denied");
    EXPECT_NE(access((root + "/y/mine").c_str(), F_OK), 0);  // the rest went
    EXPECT_EQ(access((root + "/y/rootdir/f").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace kivrun
