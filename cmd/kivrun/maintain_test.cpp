// stop, rm, status and enter against stand-in sandboxes: a busybox root started by the same launchers
// (unshare as root, bubblewrap for plain users with either id map) with a process named kivd inside.
#include "cmd/kivrun/maintain.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include "sandbox/host_facts.h"
#include "sandbox/launch.h"
#include "sandbox/state.h"
#include "tests/support/kivrun.h"
#include "common/fs.h"
#include "common/proc.h"

namespace kivrun {
namespace {

using namespace std::chrono_literals;
using testing::Ran;
using testing::TempDir;
using testing::TestUser;

// Root starts the sandbox with unshare as root. Single uses bwrap mapping only the user to 0.
// Subuid uses bwrap with a map built from the user's subordinate ranges.
enum class Kind { Root, Single, Subuid };

// Trailing newlines are dropped; a process that is gone gives "".
std::string comm(pid_t pid) {
    auto c = kiv::readFile("/proc/" + std::to_string(pid) + "/comm");
    if (!c) return {};
    while (!c->empty() && c->back() == '\n') c->pop_back();
    return *c;
}

void writeText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// A mini root in KIV/root: busybox, a marker, a folder that exists only inside.
void makeRoot(const std::string& kiv, const TestUser* owner) {
    std::string r = kiv + "/root";
    mkdir(kiv.c_str(), 0755);
    for (const char* d : {"", "/bin", "/proc", "/dev", "/inside-only", "/inside-only/deep", "/tmp"})
        mkdir((r + d).c_str(), 0755);
    std::string cmd = "cp /bin/busybox " + r + "/bin/busybox";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    for (const char* a : {"sh", "ls", "pwd", "id", "sleep", "kivd", "cat", "mkdir", "touch", "chown", "chmod"})
        symlink("busybox", (r + "/bin/" + a).c_str());
    writeText(r + "/SANDBOX-MARK", "");
    // Stands in for the default command, to show its arguments.
    writeText(r + "/bin/bash", "#!/bin/sh\necho \"bash $*\"\n");
    chmod((r + "/bin/bash").c_str(), 0755);
    // For a plain user the whole folder becomes theirs, so a launcher running as them can use it.
    if (owner) {
        std::string c = "chown -R " + owner->name + " " + kiv;
        ASSERT_EQ(std::system(c.c_str()), 0);
    }
}

// A running stand-in sandbox: a keeper process (as the user) starts the launcher, writes the id maps
// when asked, and waits for it; the launcher's pid comes back through a pipe.
class FakeSandbox {
public:
    FakeSandbox(const std::string& kiv, Kind kind, const TestUser* user) : kiv_(kiv) {
        int p[2];
        // If the pipe fails, launcher_ stays 0 and ready() is false.
        if (pipe2(p, O_CLOEXEC) != 0) return;
        keeper_ = fork();
        if (keeper_ == 0) {
            close(p[0]);
            if (user) testing::becomeUserOrExit(*user);
            setsid();
            std::string root = kiv + "/root";
            // The spec file's path as the script's $0 names the folder the way a real launcher does.
            const std::vector<std::string> inner{"/bin/sh", "-c", "exec -a sleep /bin/kivd 1000", kiv + "/spec.json"};
            std::vector<std::string> args;
            std::string program;
            SpawnOptions opts;
            opts.inheritEnv = true;
            kiv::Fd infoR, infoW, blockR, blockW;
            if (kind == Kind::Root) {
                // New mount, PID, IPC and UTS namespaces. With --fork the shell is the first
                // process of the new PID namespace, proc is mounted afresh, and -R makes root the
                // new root.
                program = "/usr/bin/unshare";
                args = {"--mount", "--pid", "--fork", "--ipc", "--uts", "--propagation", "private", "--mount-proc",
                        "-R", root};
            } else {
                program = "/usr/bin/bwrap";
                // A new user namespace in which the caller becomes uid and gid 0.
                args = {"--unshare-user", "--uid", "0", "--gid", "0", "--unshare-pid", "--unshare-ipc", "--unshare-uts"};
                if (kind == Kind::Subuid) {
                    // bwrap reports on fd 3 and waits on fd 4 until the id map is written.
                    // opts.fds places the pipe ends at those numbers in the child.
                    int a[2], b[2];
                    if (pipe2(a, O_CLOEXEC) != 0 || pipe2(b, O_CLOEXEC) != 0) _exit(20);
                    infoR = kiv::Fd(a[0]), infoW = kiv::Fd(a[1]), blockR = kiv::Fd(b[0]), blockW = kiv::Fd(b[1]);
                    opts.fds = {{infoW.get(), 3}, {blockR.get(), 4}};
                    args.insert(args.end(), {"--userns-block-fd", "4", "--info-fd", "3"});
                }
                args.insert(args.end(), {"--bind", root, "/", "--proc", "/proc", "--dev", "/dev", "--"});
            }
            args.insert(args.end(), inner.begin(), inner.end());
            auto pid = spawnProcess(program, args, opts);
            if (!pid) _exit(21);
            if (kind == Kind::Subuid) {
                // The keeper drops its copies of the child's ends before mapIDs uses the other
                // ends. If mapping fails, the launcher is killed and the keeper exits 22, so no
                // pid is sent.
                infoW.reset();
                blockR.reset();
                if (!mapIDs(infoR.get(), blockW.get(), detectIDMap("subuid"))) {
                    kill(*pid, SIGKILL);
                    _exit(22);
                }
            }
            (void)!write(p[1], &*pid, sizeof(pid_t));
            close(p[1]);
            waitpid(*pid, nullptr, 0);
            _exit(0);
        }
        close(p[1]);
        // A short read, for example when the keeper exited early, leaves launcher_ at 0.
        if (read(p[0], &launcher_, sizeof launcher_) != sizeof launcher_) launcher_ = 0;
        close(p[0]);
        // Polls at most 500 times 10 ms, about 5 seconds, for the chain below the launcher to
        // reach kivd.
        for (int i = 0; i < 500 && launcher_ > 0 && comm(innermost(launcher_)) != "kivd"; ++i)
            std::this_thread::sleep_for(10ms);
    }
    // Killing the launcher's tree ends the keeper's waitpid, so the keeper exits and is reaped
    // here.
    ~FakeSandbox() {
        if (launcher_ > 0) killTree(launcher_);
        if (keeper_ > 0) waitpid(keeper_, nullptr, 0);
    }
    pid_t launcher() const { return launcher_; }
    bool ready() const { return launcher_ > 0 && comm(innermost(launcher_)) == "kivd"; }
    // Writes the state file a real sandbox would have. into puts the same state, naming this
    // launcher, into another folder. The port 4242 here is not what status reports while running;
    // the port file's value is.
    void writeState(const std::string& launcherName, const std::string& idmap, const std::string& into = "") const {
        nlohmann::ordered_json j{{"pid", launcher_}, {"port", 4242},     {"launcher", launcherName},
                                 {"idmap", idmap},   {"overlay", "kernel"}, {"image", "0123-amd64"}};
        writeText((into.empty() ? kiv_ : into) + "/state.json", j.dump());
    }

private:
    std::string kiv_;
    pid_t keeper_ = -1;
    pid_t launcher_ = 0;
};

// A folder the user may create and delete sandbox folders in.
std::string userFolder(const TempDir& dir, const TestUser& u) {
    // A plain user needs a writable parent to create and delete the sandbox folder.
    std::string p = dir / "home";
    mkdir(p.c_str(), 0755);
    chown(p.c_str(), u.uid, u.gid);
    return p;
}

struct Who {
    Kind kind;
    const char* name;
    TestUser user;
    bool root() const { return kind == Kind::Root; }
};

std::vector<Who> everyone() {
    // Root runs with an empty TestUser. Each of the other two kinds gets its own test user.
    return {{Kind::Root, "root", {}},
            {Kind::Single, "single", testing::ensureUser("kivrcli-single", false)},
            {Kind::Subuid, "subuid", testing::ensureUser("kivrcli-sub", true)}};
}

Ran kivrunAs(const Who& w, const std::string& bin, const std::vector<std::string>& args) {
    std::vector<std::string> argv{bin};
    argv.insert(argv.end(), args.begin(), args.end());
    if (w.root()) return testing::runProgram(argv);
    // Plain users switch identity in the child before the program starts.
    return testing::runProgram(argv, nullptr, [&] { testing::becomeUserOrExit(w.user); });
}

nlohmann::json answer(const Ran& r) {
    // Parsing without exceptions: output that is not JSON gives a null json, so comparisons fail
    // instead of throwing.
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    return j.is_discarded() ? nlohmann::json() : j;
}

TEST(Enter, RunsInsideTheSandboxForEveryLauncher) {
    for (const Who& w : everyone()) {
        SCOPED_TRACE(w.name);
        TempDir dir;
        std::string bin = testing::publicKivrun(dir);
        std::string kiv = dir / "kiv";
        makeRoot(kiv, w.root() ? nullptr : &w.user);
        FakeSandbox sb(kiv, w.kind, w.root() ? nullptr : &w.user);
        ASSERT_TRUE(sb.ready());
        sb.writeState(w.root() ? "unshare" : "bwrap", w.kind == Kind::Subuid ? "subuid" : "single");
        EXPECT_EQ(comm(innermost(sb.launcher())), "kivd");

        // Every launcher kind shows uid 0 and gid 0 inside.
        auto id = kivrunAs(w, bin, {"enter", "--kiv", kiv, "--", "/bin/id"});
        EXPECT_EQ(id.status, 0) << id.out << id.err;
        EXPECT_TRUE(id.out.starts_with("uid=0 gid=0")) << id.out;

        auto dflt = kivrunAs(w, bin, {"enter", "--kiv", kiv});
        EXPECT_EQ(dflt.out, "bash -l\n") << dflt.err;

        // /inside-only/deep exists only in the root, so the chdir must happen inside the sandbox.
        auto pwd = kivrunAs(w, bin, {"enter", "--kiv", kiv, "--wd", "/inside-only/deep", "pwd"});
        EXPECT_EQ(pwd.out, "/inside-only/deep\n") << pwd.err;

        // ".." from "/" stays at the sandbox's root, so the listing is the mini root's, not the
        // host's.
        auto up = kivrunAs(w, bin, {"enter", "--kiv", kiv, "--wd", "/", "ls", ".."});
        EXPECT_EQ(up.out, "SANDBOX-MARK\nbin\ndev\ninside-only\nproc\ntmp\n") << up.err;

        auto pidns = kivrunAs(w, bin, {"enter", "--kiv", kiv, "--", "/bin/sh", "-c", "echo $$; exit 7"});
        // The command's exit status passes through enter.
        EXPECT_EQ(pidns.status, 7);
        EXPECT_LT(std::stoi(pidns.out.empty() ? "0" : pidns.out), 10) << pidns.out;  // a small pid: its own PID namespace

        auto missing = kivrunAs(w, bin, {"enter", "--kiv", kiv, "--wd", "/nope", "pwd"});
        // A chdir or exec failure inside still ends in the one JSON error line and status 1.
        EXPECT_EQ(missing.status, 1);
        EXPECT_EQ(missing.out, "{\"error\":\"chdir /nope: no such file or directory\",\"ok\":false}\n");

        auto noexec = kivrunAs(w, bin, {"enter", "--kiv", kiv, "/bin/nothing-here"});
        EXPECT_EQ(noexec.status, 1);
        EXPECT_EQ(noexec.out, "{\"error\":\"exec /bin/nothing-here: no such file or directory\",\"ok\":false}\n");
    }
}

TEST(Enter, NotRunning) {
    TempDir dir;
    // A folder that does not exist has no state, so the sandbox counts as not running.
    auto r = testing::kivrun({"enter", "--kiv", dir / "none"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "{\"error\":\"the kiv is not running\",\"ok\":false}\n");
}

TEST(Innermost, StopsAtKivdOrAfterEightLevels) {
    // A chain of eleven shells, each running the next, and a sleep at the end.
    TempDir dir;
    // level 10 runs level 9 and so on down to level 0, which runs sleep: 11 shells and one sleep,
    // 12 processes. The final ":" keeps the call from being each script's last command, so every
    // shell stays its own process.
    writeText(dir / "level", "#!/bin/sh\nif [ \"$1\" -gt 0 ]; then \"$0\" $(($1 - 1)); else sleep 100; fi; :\n");
    chmod((dir / "level").c_str(), 0755);
    pid_t top = fork();
    if (top == 0) {
        execl((dir / "level").c_str(), "level", "10", nullptr);
        _exit(127);
    }
    std::vector<pid_t> chain{top};
    // Follows first children for up to 5 seconds until all 12 processes are seen.
    for (int i = 0; i < 500 && chain.size() < 12; ++i) {
        auto c = kiv::childrenOf(chain.back());
        if (c && !c->empty()) chain.push_back(c->front());
        else std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(chain.size(), 12u);
    // Nothing is named kivd, so innermost stops eight levels below top, at chain[8].
    EXPECT_EQ(innermost(top), chain[8]);
    EXPECT_EQ(innermost(chain[11]), chain[11]);  // no children: the process itself
    killTree(top);

    // The name is compared with white space around it removed, and the search stops there.
    pid_t parent = fork();
    if (parent == 0) {
        if (fork() == 0) {
            prctl(PR_SET_NAME, " kivd\t");
            if (fork() == 0) prctl(PR_SET_NAME, "below");  // the search must stop above this one
            pause();
            _exit(0);
        }
        pause();
        _exit(0);
    }
    auto firstChild = [](pid_t p) {
        auto c = kiv::childrenOf(p);
        return c && !c->empty() ? c->front() : 0;
    };
    pid_t named = 0, below = 0;
    // Waits until the grandchild has taken its new name, so the search has a level below kivd to
    // skip.
    for (int i = 0; i < 500 && (named == 0 || comm(below) != "below"); ++i) {
        named = firstChild(parent);
        below = named ? firstChild(named) : 0;
        if (comm(below) != "below") std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(comm(below), "below");
    EXPECT_EQ(innermost(parent), named);
    killTree(parent);
}

TEST(StopRmStatus, RunningStoppedAndMissing) {
    TempDir dir;
    std::string kiv = dir / "kiv";
    makeRoot(kiv, nullptr);
    mkdir((kiv + "/upper").c_str(), 0755);
    writeText(kiv + "/upper/a", "12345");
    // upper holds a (5 bytes) and its hard link b (5 more, counted per name). The symlink c is not
    // followed, so upper_bytes is 10.
    link((kiv + "/upper/a").c_str(), (kiv + "/upper/b").c_str());  // counted once per name
    symlink("/etc/passwd", (kiv + "/upper/c").c_str());
    writeText(dir / "port", "7777\n");
    FakeSandbox sb(kiv, Kind::Root, nullptr);
    ASSERT_TRUE(sb.ready());
    sb.writeState("unshare", "single");

    // Extra words are ignored. While running, port is the port file's 7777, not the 4242 in the
    // state.
    auto running = answer(testing::kivrun({"status", "--kiv", kiv, "--port-file", dir / "port", "extra", "words"}));
    EXPECT_EQ(running, nlohmann::json::parse(
                           "{\"idmap\":\"single\",\"image\":\"0123-amd64\",\"launcher\":\"unshare\",\"ok\":true,"
                           "\"overlay\":\"kernel\",\"pid\":" +
                           std::to_string(sb.launcher()) + ",\"port\":7777,\"running\":true,\"upper_bytes\":10}"));

    // Another folder whose state names this launcher is not running, and stop leaves the launcher alone.
    std::string other = dir / "other";
    mkdir(other.c_str(), 0755);
    // other's state names the live launcher, but that launcher's arguments name kiv's spec.json,
    // not other's. So other is not running, and stopping it must leave the launcher alive.
    sb.writeState("unshare", "single", other);
    auto foreign = testing::kivrun({"stop", "--kiv", other});
    EXPECT_EQ(foreign.out, "{\"ok\":true,\"removed\":false,\"was_running\":false}\n");
    EXPECT_EQ(kill(sb.launcher(), 0), 0);

    // stop kills the launcher and deletes state.json, but keeps upper.
    auto stop = testing::kivrun({"stop", "--kiv", kiv});
    EXPECT_EQ(stop.status, 0);
    EXPECT_EQ(stop.out, "{\"ok\":true,\"removed\":false,\"was_running\":true}\n");
    EXPECT_NE(kill(sb.launcher(), 0), 0);
    EXPECT_NE(access((kiv + "/state.json").c_str(), F_OK), 0);
    EXPECT_EQ(access((kiv + "/upper/a").c_str(), F_OK), 0);

    auto stopped = testing::kivrun({"status", "--kiv", kiv, "--port-file", dir / "port"});
    // Without a state file the answer has port 0 and no recorded keys.
    EXPECT_EQ(stopped.out, "{\"ok\":true,\"port\":0,\"running\":false,\"upper_bytes\":10}\n");

    // A state whose launcher has ended keeps its recorded keys.
    sb.writeState("unshare", "single");
    // This state, written after stop, names a launcher that has ended: running is false and port
    // 0, but the recorded keys are kept.
    auto stale = answer(testing::kivrun({"status", "--kiv", kiv, "--port-file", dir / "port"}));
    EXPECT_EQ(stale["running"], false);
    EXPECT_EQ(stale["port"], 0);
    EXPECT_EQ(stale["pid"], sb.launcher());
    EXPECT_EQ(stale["launcher"], "unshare");

    auto rm = testing::kivrun({"rm", "--kiv", kiv});
    EXPECT_EQ(rm.out, "{\"ok\":true,\"removed\":true,\"was_running\":false}\n");
    EXPECT_NE(access(kiv.c_str(), F_OK), 0);

    // rm of a folder that is gone still answers removed, and stop of it answers not running.
    auto again = testing::kivrun({"rm", "--kiv", kiv});
    EXPECT_EQ(again.out, "{\"ok\":true,\"removed\":true,\"was_running\":false}\n");
    auto stopMissing = testing::kivrun({"stop", "--kiv", kiv});
    EXPECT_EQ(stopMissing.out, "{\"ok\":true,\"removed\":false,\"was_running\":false}\n");
}

TEST(StopRmStatus, RmOfARunningSandbox) {
    TempDir dir;
    std::string kiv = dir / "kiv";
    makeRoot(kiv, nullptr);
    FakeSandbox sb(kiv, Kind::Root, nullptr);
    ASSERT_TRUE(sb.ready());
    sb.writeState("unshare", "single");
    auto rm = testing::kivrun({"rm", "--kiv", kiv});
    EXPECT_EQ(rm.out, "{\"ok\":true,\"removed\":true,\"was_running\":true}\n");
    EXPECT_NE(kill(sb.launcher(), 0), 0);
    EXPECT_NE(access(kiv.c_str(), F_OK), 0);
}

TEST(StopRmStatus, RefusesTheHostRoot) {
    // All three spellings clean to / and get the same refusal naming "/".
    for (std::string k : {"/", "/tmp/..", "//"}) {
        auto r = testing::kivrun({"rm", "--kiv", k});
        EXPECT_EQ(r.status, 1) << k;
        EXPECT_EQ(r.out, "{\"error\":\"--kiv / is not a kiv's folder\",\"ok\":false}\n");
    }
    // rmtree refuses to empty / as well.
    auto r = testing::kivrun({"rmtree", "/"});
    EXPECT_EQ(r.out, "{\"error\":\"refusing to empty /\",\"ok\":false}\n");
}

// A sandbox may nest its folders far deeper than any limit of open descriptors, and no path names the
// bottom: rm and status walk it with a few descriptors, under a hard limit they cannot raise.
TEST(StopRmStatus, FoldersNestedDeeperThanTheDescriptorLimit) {
    TempDir dir("kivrun-test", "/dev/shm");
    std::string kiv = dir / "kiv";
    mkdir(kiv.c_str(), 0755);
    mkdir((kiv + "/upper").c_str(), 0755);
    kiv::Fd level(open((kiv + "/upper").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // Each level is made relative to a descriptor of the previous one, since no path to the bottom
    // would fit. Every even level has mode 0500, so its owner cannot delete inside it as it
    // stands. The empty file half sits at level 50,000, so upper_bytes comes only from the 3 bytes
    // in f.
    for (int i = 0; i < 100'000 && level; ++i) {
        mkdirat(level.get(), "d", i % 2 ? 0755 : 0500);  // every other folder locked for its owner
        if (i == 50'000) close(openat(level.get(), "half", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        level = kiv::Fd(openat(level.get(), "d", O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    ASSERT_TRUE(level);
    kiv::Fd f(openat(level.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(f);
    ASSERT_EQ(write(f.get(), "abc", 3), 3);
    // An open file deep down would pin every folder above it in the kernel's cache and make each
    // removal walk that chain.
    f = kiv::Fd();
    level = kiv::Fd();
    // Soft and hard limits are both 64, set in the child before kivrun starts, so kivrun cannot
    // raise them.
    auto lowLimit = [] {
        struct rlimit lim = {64, 64};
        setrlimit(RLIMIT_NOFILE, &lim);
    };
    auto status = testing::kivrun({"status", "--kiv", kiv}, nullptr, lowLimit);
    EXPECT_EQ(status.out, "{\"ok\":true,\"port\":0,\"running\":false,\"upper_bytes\":3}\n");
    auto rm = testing::kivrun({"rm", "--kiv", kiv}, nullptr, lowLimit);
    EXPECT_EQ(rm.out, "{\"ok\":true,\"removed\":true,\"was_running\":false}\n") << rm.err;
    EXPECT_NE(access(kiv.c_str(), F_OK), 0);
}

TEST(Rm, FilesOfSubordinateIdsGoThroughTheNamespace) {
    Who w{Kind::Subuid, "subuid", testing::ensureUser("kivrcli-sub", true)};
    TempDir dir;
    std::string bin = testing::publicKivrun(dir);
    std::string kiv = userFolder(dir, w.user) + "/kiv";
    makeRoot(kiv, &w.user);
    {
        FakeSandbox sb(kiv, Kind::Subuid, &w.user);
        ASSERT_TRUE(sb.ready());
        sb.writeState("bwrap", "subuid");
        // Inside, chown to 1000 makes /owned belong to a subordinate id, which the user outside
        // cannot delete directly.
        auto made = kivrunAs(w, bin, {"enter", "--kiv", kiv, "--", "/bin/sh", "-c",
                                       "mkdir -p /owned/sub && touch /owned/sub/f && chown -R 1000:1000 /owned && "
                                       "chmod 700 /owned"});
        ASSERT_EQ(made.status, 0) << made.out << made.err;
        struct stat st;
        ASSERT_EQ(stat((kiv + "/root/owned").c_str(), &st), 0);
        // Inside uid 0 is the user, and uid n from 1 up maps to the subordinate start plus n minus
        // 1, so 1000 becomes start plus 999.
        EXPECT_EQ(st.st_uid, uid_t(subIDs("/etc/subuid", w.user.name, w.user.uid).start + 999));
    }
    // The sandbox has stopped when its block ended. rm as the user must still delete the
    // subordinate-owned files, and it does this through the namespace.
    auto rm = kivrunAs(w, bin, {"rm", "--kiv", kiv});
    EXPECT_EQ(rm.status, 0) << rm.out;
    EXPECT_EQ(rm.out, "{\"ok\":true,\"removed\":true,\"was_running\":false}\n");
    EXPECT_NE(access(kiv.c_str(), F_OK), 0);
}

TEST(Rm, WithoutSubordinateIdsSaysSo) {
    Who w{Kind::Single, "single", testing::ensureUser("kivrcli-single", false)};
    TempDir dir;
    std::string bin = testing::publicKivrun(dir);
    std::string kiv = userFolder(dir, w.user) + "/kiv";
    mkdir(kiv.c_str(), 0755);
    mkdir((kiv + "/upper").c_str(), 0755);
    mkdir((kiv + "/upper/locked").c_str(), 0755);
    writeText(kiv + "/upper/locked/mine", "m");
    chmod((kiv + "/upper/locked").c_str(), 0);
    std::string c = "chown -R " + w.user.name + " " + kiv;
    ASSERT_EQ(std::system(c.c_str()), 0);
    // A mode 000 folder of the user's own needs no namespace.
    auto own = kivrunAs(w, bin, {"rm", "--kiv", kiv});
    EXPECT_EQ(own.out, "{\"ok\":true,\"removed\":true,\"was_running\":false}\n");

    mkdir(kiv.c_str(), 0755);
    // rootdir and its file are root's; only kiv itself is then given to the user. A user without
    // subordinate ids cannot remove them, and the error adds that reason to the failing path.
    mkdir((kiv + "/rootdir").c_str(), 0755);
    writeText(kiv + "/rootdir/f", "r");
    chown(kiv.c_str(), w.user.uid, w.user.gid);
    auto r = kivrunAs(w, bin, {"rm", "--kiv", kiv});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "{\"error\":\"unlinkat " + kiv +
                         "/rootdir/f: permission denied; cannot remove files owned by other ids\",\"ok\":false}\n");
}

// rmtree deletes even a mode 0 subfolder, prints nothing, and keeps the folder itself.
TEST(Rmtree, EmptiesButKeepsTheFolder) {
    TempDir dir;
    mkdir((dir / "f").c_str(), 0755);
    mkdir((dir / "f/a").c_str(), 0);
    writeText(dir / "f/b", "x");
    auto r = testing::kivrun({"rmtree", dir / "f"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(access((dir / "f").c_str(), F_OK), 0);
    EXPECT_NE(access((dir / "f/a").c_str(), F_OK), 0);
    EXPECT_NE(access((dir / "f/b").c_str(), F_OK), 0);
}

TEST(DirBytes, MissingFolderAndLinks) {
    TempDir dir;
    // A missing folder counts as 0 bytes.
    EXPECT_EQ(dirBytes(dir / "none"), 0);
    mkdir((dir / "u").c_str(), 0755);
    mkdir((dir / "u/d").c_str(), 0755);
    writeText(dir / "u/d/x", "abc");
    symlink((dir / "u/d").c_str(), (dir / "u/l").c_str());
    symlink((dir / "u").c_str(), (dir / "link").c_str());
    // The symlink l to d is not followed, so x is counted once: 3. A symlink given as the folder
    // itself is not followed either, so it counts 0.
    EXPECT_EQ(dirBytes(dir / "u"), 3);
    EXPECT_EQ(dirBytes(dir / "link"), 0);
}

}  // namespace
}  // namespace kivrun
