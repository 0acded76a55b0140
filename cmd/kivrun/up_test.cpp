// Starting real sandboxes: kivrun up with the real kivd and kivsh, as root (unshare) and as plain users
// (bubblewrap, with and without subordinate ids, kernel overlay and fuse-overlayfs).
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <fstream>
#include <poll.h>
#include <regex>
#include <signal.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sandbox/host_facts.h"
#include "sandbox/process_tree.h"
#include "tests/support/kivrun.h"
#include "tests/support/test_users.h"
#include "sandbox/start.h"
#include "common/fs.h"
#include "common/proc.h"
#include "tests/harness/testroot.h"

namespace kivrun {
namespace {

namespace fs = std::filesystem;
using testing::processesNaming;
using nlohmann::json;
using namespace std::chrono_literals;

// The image's folder name under store/images. Its first 32 characters also build the digest
// written into image.json.
const std::string kImageID = "0123456789abcdef0123456789abcdef-amd64";
// Passed to kivd as KIVD_TOKEN through --env and written into each kivsh record. The foreground
// test checks that it vanishes from the keeper's command line.
const std::string token = "s3cret-token-for-up";

// The result of one finished program. A status of -1 means the pipes could not be made and nothing
// ran.
struct Ran {
    int status = -1;
    std::string out, err;
    // Mirrors a shell's convention: a normal exit gives its code, and a signal gives 128 plus its
    // number, so SIGKILL reads as 137.
    int code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }
    // Only stdout's first line is parsed, without exceptions. Text that is not JSON gives a
    // discarded value, which is not an object.
    json answer() const { return json::parse(out.substr(0, out.find('\n')), nullptr, false); }
};

// Runs a program to its end, as `user` when given, with standard input from the null device.
Ran runProg(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const testing::TestUser* user = nullptr, const std::string& cwd = "/") {
    int out[2], err[2];
    // Both pipes are close-on-exec, so after execve the child keeps only the copies dup2 placed on
    // 1 and 2.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        // Standard input from the null device lets any program that reads it see end of input at
        // once.
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        // Exit codes 121, 122 and 127 tell apart a failed user switch, a failed chdir and a failed
        // exec. The switch comes before chdir, so cwd is reached with the user's rights.
        if (user && !testing::becomeUser(*user)) ::_exit(121);
        if (::chdir(cwd.c_str()) != 0) ::_exit(122);
        // execve does not search PATH, so argv[0] must be a full path. Both arrays end in nullptr
        // as execve requires.
        std::vector<char*> a, e;
        for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
        e.push_back(nullptr);
        ::execve(a[0], a.data(), e.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    Ran r;
    // Both pipes are polled together so neither fills and stalls the child while the other is
    // drained.
    struct pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        if (::poll(p, 2, -1) < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (p[i].fd < 0 || !p[i].revents) continue;
            char buf[4096];
            ssize_t n = ::read(p[i].fd, buf, sizeof buf);
            // End of file or a read error retires that pipe. An fd of -1 makes poll skip the
            // entry, and the loop ends when both are retired.
            if (n <= 0) {
                ::close(p[i].fd);
                p[i].fd = -1;
                --open;
            } else {
                (i == 0 ? r.out : r.err).append(buf, size_t(n));
            }
        }
    }
    ::waitpid(pid, &r.status, 0);
    return r;
}

// In a forked child: runs argv with only the system PATH in its environment.
[[noreturn]] void execWithSystemPath(const std::vector<std::string>& argv) {
    // Builds a one-entry environment so the launched kivrun sees no variables of the test process.
    std::vector<char*> a, e;
    for (const auto& x : argv) a.push_back(const_cast<char*>(x.c_str()));
    a.push_back(nullptr);
    std::string path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    e.push_back(path.data());
    e.push_back(nullptr);
    ::execve(a[0], a.data(), e.data());
    ::_exit(127);
}

// Scans every numeric /proc entry and keeps those whose parsed stat field at index 1 equals
// parent. Entries that vanish mid-scan are skipped.
std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> out;
    DIR* d = ::opendir("/proc");
    while (struct dirent* e = d ? ::readdir(d) : nullptr) {
        std::string name = e->d_name;
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto stat = kiv::readStat(pid_t(std::stol(name)));
        if (!stat) continue;
        auto f = kiv::statFields(*stat);
        if (f.size() > 1 && f[1] == std::to_string(parent)) out.push_back(pid_t(std::stol(name)));
    }
    if (d) ::closedir(d);
    return out;
}

// Walks breadth-first from pid, which stays first. An index loop is used because the vector grows
// while it is walked. The result is a snapshot and misses later forks.
std::vector<pid_t> treeOf(pid_t pid) {
    std::vector<pid_t> all{pid};
    for (size_t i = 0; i < all.size(); ++i)
        for (pid_t c : childrenOf(all[i])) all.push_back(c);
    return all;
}

// A state of 0 or 'Z' counts as not running, so a zombie still waiting for its parent's wait is
// treated as gone.
bool running(pid_t pid) {
    char state = kiv::processState(pid);
    return state != 0 && state != 'Z';
}

// A killed process may take a moment to be gone.
bool gone(pid_t pid) {
    // Polls up to 300 times at 10 ms, so about three seconds.
    for (int i = 0; i < 300 && running(pid); ++i) std::this_thread::sleep_for(10ms);
    return !running(pid);
}

std::string cmdline(pid_t pid) {
    auto c = kiv::readFile("/proc/" + std::to_string(pid) + "/cmdline");
    return c ? *c : "";
}

// Checks the pure helpers: bind parsing, kivd's environment, environment look-ups and the log
// tail.
TEST(UpParts, BindsEnvironmentAndLogTail) {
    struct BindCase {
        std::string text, src, dst, err;
    } binds[] = {
        {"/p=/q/../r", "/p", "/r", ""},
        {"/srv/data=x=/srv", "/srv/data=x", "/srv", ""},
        {"/a//b/./=/c//", "/a/b", "/c", ""},
        {"a=b", "", "", "bad bind \"a=b\" (SRC=DST)"},
        {"=/x", "", "", "bad bind \"=/x\" (SRC=DST)"},
    };
    for (const auto& c : binds) {
        auto b = parseBind(c.text);
        if (c.err.empty()) {
            ASSERT_TRUE(b.has_value()) << c.text;
            EXPECT_EQ(b->src, c.src);
            EXPECT_EQ(b->dst, c.dst);
            EXPECT_FALSE(b->ro);
        } else {
            ASSERT_FALSE(b.has_value()) << c.text;
            EXPECT_EQ(b.error().msg, c.err);
        }
    }
    // A relative source is made absolute against the test's working directory.
    auto rel = parseBind("rel/dir=/d");
    ASSERT_TRUE(rel.has_value());
    EXPECT_EQ(rel->src, fs::current_path().string() + "/rel/dir");

    using V = std::vector<std::string>;
    // KIVD_ entries of the image are dropped, a default PATH is added, later values replace earlier ones.
    EXPECT_EQ(kivdEnv({"HOME=/root", "KIVD_TOKEN=evil", "KIVD_EGRESS=farm", "A=1"},
                      {"A=2", "KIVD_TOKEN=t", "KIVD_TOKEN=u", "B=x=y"}),
              (V{"HOME=/root", "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "A=2",
                 "KIVD_TOKEN=u", "B=x=y"}));
    // An image that already has PATH keeps it, and no default is added.
    EXPECT_EQ(kivdEnv({"PATH=/bin"}, {}), (V{"PATH=/bin"}));
    // The last entry wins even when its value is empty.
    EXPECT_EQ(envValue({"KIVD_EGRESS=farm", "X=1", "KIVD_EGRESS="}, "KIVD_EGRESS"), "");
    // A name matches only when "=" follows it directly, so KIVD_EGRESSX is not read as
    // KIVD_EGRESS.
    EXPECT_EQ(envValue({"KIVD_EGRESS=farm", "KIVD_EGRESSX=1"}, "KIVD_EGRESS"), "farm");
    EXPECT_FALSE(hasKey({"PATHX=1"}, "PATH"));

    kivtest::TempDir d("uptail");
    // Blank lines and spaces at both ends are trimmed away.
    kivtest::writeFile(d / "log", "\n  first\nsecond\n\n");
    EXPECT_EQ(tail(d / "log", 600), "first | second");
    // The expected value shows the 8-byte cut falls after trimming: "first\nsecond" is 12 bytes,
    // and its last 8 are "t\nsecond".
    EXPECT_EQ(tail(d / "log", 8), "t | second");
    // A missing file gives an empty string.
    EXPECT_EQ(tail(d / "none", 600), "");
}

// Builds a private work folder as root, holding copies of the three programs, a busybox image
// store, a project folder and an empty kivsh home. It also tracks each started launcher so
// TearDown can end it.
class UpTest : public ::testing::Test {
protected:
    // Held by pointer so a skipped SetUp leaves it null; TearDown then skips the leftover checks.
    std::unique_ptr<kivtest::TempDir> work;
    std::string kiv, store, bin, kivhome, project;
    const testing::TestUser* user = nullptr;
    // Launcher pids of successful ups, each ended by TearDown. Tests that stop or remove their
    // sandbox themselves clear it.
    std::vector<pid_t> started;

    void SetUp() override {
        // Skipped unless run as root: unshare, chown and test users need it.
        if (geteuid() != 0) GTEST_SKIP() << "needs root (unshare, test users)";
        work = std::make_unique<kivtest::TempDir>("kivrun-up");
        kiv = *work / "kiv";
        store = *work / "store";
        bin = *work / "bin";
        kivhome = *work / "kivhome";
        project = *work / "project";
        fs::create_directories(bin);
        // The programs are copied under the work folder, so their paths lie inside the folder that
        // TearDown searches with processesNaming.
        for (const char* p : {"kivrun", "kivd", "kivsh"}) {
            fs::copy_file(std::string(KIV_BIN_DIR) + "/" + p, bin + "/" + p);
            ::chmod((bin + "/" + p).c_str(), 0755);
        }
        // The image root is a busybox tree plus a marker file that commands inside read back.
        std::string rootfs = store + "/images/" + kImageID + "/rootfs";
        fs::create_directories(rootfs);
        ASSERT_EQ(std::system(("cp -a " + kivtest::busyboxRoot() + "/. " + rootfs).c_str()), 0);
        kivtest::writeFile(rootfs + "/etc/marker", "from the image\n");
        // A downloaded image may declare KIVD_ variables; they must not reach kivd.
        json img = {{"ref", "test"},
                    {"digest", "sha256:" + kImageID.substr(0, 32) + std::string(32, '0')},
                    {"manifest", ""},
                    {"config", ""},
                    {"arch", "amd64"},
                    {"layers", nullptr},
                    {"env", {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "KIVD_TOKEN=evil", "KIVD_LISTEN=0.0.0.0:7", "FOO=image"}}};
        // The image's env includes KIVD_TOKEN and KIVD_LISTEN entries, which spec.json must not
        // carry.
        kivtest::writeFile(store + "/images/" + kImageID + "/image.json", img.dump(2) + "\n");
        fs::create_directories(project);
        kivtest::writeFile(project + "/README", "project file\n");
        fs::create_directories(kivhome + "/kives");
    }

    // Each tree is collected before killTree, because killed processes lose their parent links.
    // Every member must then be gone.
    void TearDown() override {
        for (pid_t p : started) {
            auto tree = treeOf(p);
            killTree(p);
            for (pid_t q : tree) EXPECT_TRUE(gone(q)) << "left running: " << q << " " << cmdline(q);
        }
        if (work) {
            // Whatever a failed test left running is reported, then ended with its tree.
            auto left = processesNaming(work->path());
            EXPECT_TRUE(left.empty());
            for (pid_t p : left) killTree(p);
            // No mount under the work folder may remain in this process's mount table.
            std::ifstream in("/proc/self/mountinfo");
            std::string line;
            while (std::getline(in, line)) EXPECT_EQ(line.find(work->path()), std::string::npos) << line;
        }
    }

    // Hands the folders to the plain user who runs the sandbox.
    void runAs(const testing::TestUser& u) {
        // Later ups run as this user, and the whole work folder, store and sandbox included,
        // becomes theirs.
        user = &u;
        ASSERT_EQ(std::system(("chown -R " + std::to_string(u.uid) + ":" + std::to_string(u.gid) + " " +
                               work->path())
                                  .c_str()),
                  0);
    }

    // Index 9 is the --kivd value, which tests replace to plant a broken or slow kivd. The port
    // file sits in the upper layer's run folder, where KIVD_PORT_FILE=/run/kivd.port lands inside.
    // Listening on port 0 lets the kernel choose. Extra flags go after these.
    std::vector<std::string> upArgs(std::vector<std::string> extra = {}) {
        std::vector<std::string> a = {bin + "/kivrun",
                                      "up",
                                      "--kiv",
                                      kiv,
                                      "--store",
                                      store,
                                      "--image",
                                      kImageID,
                                      "--kivd",
                                      bin + "/kivd",
                                      "--port-file",
                                      kiv + "/upper/run/kivd.port",
                                      "--bind",
                                      project + "=/project",
                                      "--env",
                                      "KIVD_TOKEN=" + token,
                                      "--env",
                                      "KIVD_LISTEN=127.0.0.1:0",
                                      "--env",
                                      "KIVD_PORT_FILE=/run/kivd.port",
                                      "--env",
                                      "KIVD_SHELL=/bin/sh",
                                      "--env",
                                      "KIVD_ROOT=/project",
                                      "--timeout",
                                      "20s"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }

    // The bare environment every kivrun gets; USER is added only when a test user runs it.
    std::vector<std::string> env() const {
        std::vector<std::string> e = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
        if (user) e.push_back("USER=" + user->name);
        return e;
    }

    Ran up(std::vector<std::string> extra = {}) {
        Ran r = runProg(upArgs(std::move(extra)), env(), user);
        json a = r.answer();
        // Only a successful answer records its pid for TearDown.
        if (a.is_object() && a.value("ok", false)) started.push_back(pid_t(a.value("pid", 0)));
        return r;
    }

    // A command through kivsh, the way the host application's agent runs one.
    Ran sh(int64_t port, const std::string& command) {
        // The record's key t matches both the file name and the key variable below. Its port and
        // token point kivsh at this sandbox's kivd.
        json rec = {{"v", 1},          {"key", "t"},         {"root", project}, {"croot", "/project"},
                    {"host", "127.0.0.1"}, {"port", port},   {"token", token},  {"state", "ready"},
                    {"shell", "/bin/sh"}};
        kivtest::writeFile(kivhome + "/kives/t.json", rec.dump());
        // kivsh runs as the test's own user from the project folder on the host.
        return runProg({bin + "/kivsh", "-c", command},
                       {"PATH=/usr/bin:/bin", "TARVIK_KIV_KEY=t", "TARVIK_KIV_HOME=" + kivhome}, nullptr, project);
    }

    // kivd's process on the host: the process below the launcher whose command line is "kivd".
    pid_t kivdPid(pid_t launcher) {
        // Retries up to 100 times at 10 ms. The command line must be exactly "kivd" and its NUL,
        // and 0 is returned when none appears.
        for (int i = 0; i < 100; ++i) {
            for (pid_t p : treeOf(launcher))
                if (cmdline(p) == std::string("kivd") + '\0') return p;
            std::this_thread::sleep_for(10ms);
        }
        return 0;
    }
};

// A root start uses unshare with a single-id map and the kernel overlay. A second up reuses it,
// and a changed egress mode forces a restart that keeps the upper layer.
TEST_F(UpTest, RootStartReuseAndRestart) {
    Ran r = up();
    ASSERT_EQ(r.code(), 0) << r.out << r.err;
    json a = r.answer();
    EXPECT_EQ(a["reused"], false);
    EXPECT_EQ(a["launcher"], "unshare");
    EXPECT_EQ(a["idmap"], "single");
    EXPECT_EQ(a["overlay"], "kernel");
    EXPECT_EQ(a["shadows"], json::array());
    int64_t port = a["port"];
    pid_t pid = a["pid"];
    ASSERT_GT(port, 0);
    EXPECT_EQ(std::vector<std::string>({"idmap", "launcher", "ms", "ok", "overlay", "pid", "port", "reused", "shadows"}),
              [&] {
                  std::vector<std::string> k;
                  for (auto& [key, v] : a.items()) k.push_back(key);
                  return k;
              }());

    // Inside: the sandbox's host name, its own PID namespace (kivd is process 1), the image's root,
    // the project bound, and writes landing in the upper layer only.
    Ran c = sh(port, "hostname; tr '\\0' ' ' </proc/1/cmdline; echo; cat /etc/marker; pwd; cat README; "
                     "echo made >/tmp/inside; echo $FOO");
    ASSERT_EQ(c.code(), 0) << c.err;
    EXPECT_EQ(c.out, "tarvik-kiv\nkivd \nfrom the image\n/project\nproject file\nimage\n");
    // The write lands in the upper layer and not in the host's /tmp.
    EXPECT_EQ(kiv::readFile(kiv + "/upper/tmp/inside").value_or(""), "made\n");
    EXPECT_FALSE(fs::exists("/tmp/inside"));

    // The records.
    std::string resolv = resolvFile();
    // The env list shows the image's KIVD_ entries dropped and no default PATH added. The --env
    // values follow in order.
    std::string want = "{\n  \"lower\": \"" + store + "/images/" + kImageID + "/rootfs\",\n  \"upper\": \"" + kiv +
                       "/upper\",\n  \"work\": \"" + kiv + "/work\",\n  \"merged\": \"" + kiv +
                       "/merged\",\n  \"fuse\": \"/usr/bin/fuse-overlayfs\",\n  \"kivd\": \"" + bin +
                       "/kivd\",\n" + (resolv.empty() ? "" : "  \"resolv\": \"" + resolv + "\",\n") +
                       "  \"hosts\": \"" + kiv + "/hosts\",\n  \"binds\": [\n    {\n      \"src\": \"" + project +
                       "\",\n      \"dst\": \"/project\"\n    }\n  ],\n  \"env\": [\n"
                       "    \"PATH=/usr/sbin:/usr/bin:/sbin:/bin\",\n    \"FOO=image\",\n"
                       "    \"KIVD_TOKEN=" + token + "\",\n    \"KIVD_LISTEN=127.0.0.1:0\",\n"
                       "    \"KIVD_PORT_FILE=/run/kivd.port\",\n    \"KIVD_SHELL=/bin/sh\",\n"
                       "    \"KIVD_ROOT=/project\"\n  ],\n  \"hostname\": \"tarvik-kiv\",\n  \"init_out\": \"" + kiv +
                       "/init.json\",\n  \"root\": true,\n  \"apt_root\": false\n}\n";
    EXPECT_EQ(kiv::readFile(kiv + "/spec.json").value_or(""), want);
    struct stat st;
    ASSERT_EQ(::stat((kiv + "/spec.json").c_str(), &st), 0);
    // spec.json holds the token, so it is readable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto state = kiv::readFile(kiv + "/state.json").value_or("");
    // The started time varies, so a regex checks the rest of state.json word for word.
    EXPECT_TRUE(std::regex_match(state, std::regex("\\{\n  \"pid\": " + std::to_string(pid) + ",\n  \"port\": " +
                                                   std::to_string(port) +
                                                   ",\n  \"launcher\": \"unshare\",\n  \"idmap\": \"single\",\n"
                                                   "  \"overlay\": \"kernel\",\n  \"image\": \"" + kImageID +
                                                   "\",\n  \"started\": [0-9]+,\n  \"version\": \"revuvev\"\n\\}\n")))
        << state;
    auto init = kiv::readFile(kiv + "/init.json").value_or("");
    EXPECT_TRUE(std::regex_match(init, std::regex(R"(\{"made":\[\],"ms":[0-9]+,"overlay":"kernel","shadows":\[\]\})")))
        << init;
    EXPECT_EQ(kiv::readFile(kiv + "/hosts").value_or("").find("\n127.0.1.1\ttarvik-kiv\n") != std::string::npos, true);
    EXPECT_EQ(kiv::readFile(kiv + "/image.id").value_or(""), kImageID + "\n");

    // A second up finds it running and answers at once.
    Ran again = up();
    ASSERT_EQ(again.code(), 0) << again.out;
    json b = again.answer();
    EXPECT_EQ(b["reused"], true);
    EXPECT_EQ(b["pid"], pid);
    EXPECT_EQ(b["port"], port);

    // A sandbox started with another egress mode is not reused: its tree goes, a new one starts.
    auto tree = treeOf(pid);
    // Inserts an egress field before the closing brace, making the recorded sandbox differ from
    // what up asks for.
    state = std::regex_replace(state, std::regex("\n\\}\n$"), ",\n  \"egress\": \"farm\"\n}\n");
    ASSERT_TRUE(kiv::writeFileAtomic(kiv + "/state.json", state, 0600).has_value());
    Ran fresh = up();
    ASSERT_EQ(fresh.code(), 0) << fresh.out;
    json f = fresh.answer();
    EXPECT_EQ(f["reused"], false);
    EXPECT_NE(f["pid"], pid);
    for (pid_t p : tree) EXPECT_TRUE(gone(p)) << p;
    // The file written before the restart is still there, so the upper layer survived.
    EXPECT_EQ(sh(f["port"], "cat /tmp/inside").out, "made\n");
}

// A planned shadow covers its project folder with the store folder: builds write into the store, the
// folder made as mount point is recorded in init.json and shadows.json, and stop removes it.
TEST_F(UpTest, ShadowsBoundAndCleared) {
    const std::string id = "0123456789ab", shadowStore = *work / "shadows";
    // The second shadow's id differs from the first only in its last character. Its target's
    // parent /project/sub does not exist.
    Ran r = up({"--shadow-store", shadowStore, "--shadow", id + "=/project/node_modules", "--shadow", id.substr(0, 11) + "c=/project/sub/x"});
    ASSERT_EQ(r.code(), 0) << r.out << r.err;
    json a = r.answer();
    EXPECT_EQ(a["shadows"], json::array({"/project/node_modules"}));  // sub/ is missing: skipped quietly
    // Builds inside write through the shadow, and exactly one mountinfo line names the store's
    // in-sandbox path.
    Ran c = sh(a["port"], "echo built > node_modules/out && grep -c ' /var/lib/tarvik/shadows ' /proc/self/mountinfo");
    ASSERT_EQ(c.code(), 0) << c.err;
    EXPECT_EQ(c.out, "1\n");
    // The output lands in the store folder named by the id. The host project keeps only the empty
    // folder made as a mount point.
    EXPECT_EQ(kiv::readFile(shadowStore + "/" + id + "/out").value_or(""), "built\n");
    EXPECT_FALSE(fs::exists(project + "/node_modules/out"));
    EXPECT_TRUE(fs::is_directory(project + "/node_modules"));
    EXPECT_NE(kiv::readFile(kiv + "/init.json").value_or("").find(R"("made":["/project/node_modules"])"), std::string::npos);
    EXPECT_EQ(kiv::readFile(shadowStore + "/.made.json").value_or(""), R"(["/project/node_modules"])");
    auto plan = json::parse(kiv::readFile(kiv + "/shadows.json").value_or("{}"));
    EXPECT_EQ(plan["made"], json::array({"/project/node_modules"}));
    EXPECT_EQ(plan["shadows"], json::array({"/project/node_modules", "/project/sub/x"}));

    // Stop ends the sandbox itself, so TearDown has nothing left to kill.
    Ran s = runProg({bin + "/kivrun", "stop", "--kiv", kiv}, env());
    ASSERT_EQ(s.code(), 0) << s.out;
    started.clear();
    EXPECT_FALSE(fs::exists(project + "/node_modules"));
    EXPECT_FALSE(fs::exists(shadowStore + "/.made.json"));
    plan = json::parse(kiv::readFile(kiv + "/shadows.json").value_or("{}"));
    EXPECT_FALSE(plan.contains("made"));
    // Stop removes the made folder and the made records but keeps the store's contents.
    EXPECT_EQ(kiv::readFile(shadowStore + "/" + id + "/out").value_or(""), "built\n");

    // A project bind is needed for shadows.
    Ran bad = up({"--shadow-store", shadowStore, "--shadow", id + "=/project/node_modules", "--env", "KIVD_ROOT=/elsewhere"});
    EXPECT_EQ(bad.answer()["error"], "shadows: no writable bind for the project (KIVD_ROOT)");
}

// A sandbox must accept only the token given with --env, not the one its image declares.
TEST_F(UpTest, ImageTokenIsIgnored) {
    Ran r = up();
    ASSERT_EQ(r.code(), 0) << r.out;
    int64_t port = r.answer()["port"];
    Ran c = sh(port, "echo ok");
    EXPECT_EQ(c.out, "ok\n");
    // The image's token does not open the sandbox.
    json rec = {{"port", port}, {"token", "evil"}, {"state", "ready"}, {"shell", "/bin/sh"}};
    kivtest::writeFile(kivhome + "/kives/evil.json", rec.dump());
    Ran bad = runProg({bin + "/kivsh", "-c", "echo in"},
                      {"PATH=/usr/bin:/bin", "TARVIK_KIV_KEY=evil", "TARVIK_KIV_HOME=" + kivhome});
    EXPECT_NE(bad.code(), 0);
    EXPECT_EQ(bad.out, "");
}

TEST_F(UpTest, StartFailures) {
    // A kivd that cannot run in the image: the init stage's error comes back in the log's tail.
    auto args = upArgs();
    // The --kivd value. The host's dynamically linked false cannot run in the image.
    args[9] = "/bin/false";  // dynamic: the busybox image has no C library
    Ran r = runProg(args, env());
    EXPECT_EQ(r.code(), 1);
    std::string msg = r.answer().value("error", "");
    // rfind with position 0 is a starts-with check.
    EXPECT_EQ(msg.rfind("the kiv exited at start (exit status 1): ", 0), 0u) << msg;
    // The init stage's own JSON error travels back inside the log tail.
    EXPECT_NE(msg.find(R"({"error":"fork/exec /opt/tarvik/bin/kivd: )"), std::string::npos) << msg;
    EXPECT_TRUE(processesNaming(kiv).empty());

    // No time at all: the launcher is killed at the first test, nothing is left.
    Ran t = up({"--timeout", "0s"});
    EXPECT_EQ(t.code(), 1);
    EXPECT_EQ(t.answer().value("error", "").rfind("kivd did not answer in 0s: ", 0), 0u) << t.out;
    // Waits up to a second for the killed processes to disappear.
    for (int i = 0; i < 100 && !processesNaming(kiv).empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(processesNaming(kiv).empty());

    // Bad flags and missing pieces are refused before anything starts, each with an exact one-line
    // answer.
    struct Case {
        std::vector<std::string> extra;
        std::string want;
    } cases[] = {
        {{"--bind", "a=b"}, "bad bind \"a=b\" (SRC=DST)"},
        {{"--ro-bind", "=/x"}, "bad bind \"=/x\" (SRC=DST)"},
        {{"--image", "feedfacefeedfacefeedfacefeedface-amd64"},
         "image feedfacefeedfacefeedfacefeedface-amd64 is not unpacked"},
        {{"--overlay", "fuse", "--fuse-overlayfs", "/nonexistent"}, "--overlay fuse: fuse-overlayfs is not installed"},
    };
    for (const auto& c : cases) {
        Ran e = up(c.extra);
        EXPECT_EQ(e.code(), 1);
        // Keys are sorted, so error precedes ok in the dump.
        EXPECT_EQ(e.out, json({{"error", c.want}, {"ok", false}}).dump() + "\n");
    }
}

// An up killed while it waits for kivd: the next up ends that start before its own, rm ends the
// second, and neither leaves a process or a mount.
TEST_F(UpTest, KilledUpIsEndedByTheNext) {
    // A kivd that never answers keeps the first up waiting.
    std::string slow = bin + "/slow-kivd";
    // A shell script that execs sleep, so its process's command line becomes "sleep 1000".
    kivtest::writeFile(slow, "#!/bin/sh\nexec sleep 1000\n");
    ::chmod(slow.c_str(), 0755);
    auto args = upArgs({"--timeout", "60s"});
    args[9] = slow;
    // The first up runs detached from the test's pipes and never gets an answer from kivd.
    pid_t first = ::fork();
    if (first == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        execWithSystemPath(args);
    }
    // Killed once the slow kivd runs inside the sandbox.
    std::vector<pid_t> orphans;
    // Polls up to 1000 times at 10 ms for the planted sleep. Once it is seen, the whole tree under
    // the first up is kept.
    for (int i = 0; i < 1000 && orphans.empty(); ++i) {
        for (pid_t p : treeOf(first))
            if (cmdline(p) == std::string("sleep\0" "1000\0", 11)) orphans = treeOf(first);
        if (orphans.empty()) std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(orphans.empty());
    ::kill(first, SIGKILL);
    ::waitpid(first, nullptr, 0);
    // treeOf lists its root first, and that root is already reaped.
    orphans.erase(orphans.begin());  // up itself

    // The second up must find the orphaned start, end it, and start fresh.
    Ran second = up();
    ASSERT_EQ(second.code(), 0) << second.out << second.err;
    EXPECT_EQ(second.answer()["reused"], false);
    for (pid_t p : orphans) EXPECT_TRUE(gone(p)) << "left running: " << p << " " << cmdline(p);
    EXPECT_EQ(sh(second.answer()["port"], "echo in").out, "in\n");

    Ran rm = runProg({bin + "/kivrun", "rm", "--kiv", kiv}, env());
    // was_running confirms rm found the second sandbox alive before ending it.
    EXPECT_EQ(rm.out, "{\"ok\":true,\"removed\":true,\"was_running\":true}\n");
    started.clear();
    for (int i = 0; i < 100 && !processesNaming(work->path()).empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(processesNaming(work->path()).empty());
}

// Started as root with bubblewrap (sandbox root is host root), a sandbox's upper layer and the store's
// images hold set-user-id files of root; no other host user reaches them.
TEST_F(UpTest, OtherUsersCannotReachTheSandbox) {
    ::chmod(store.c_str(), 0755);
    ::chmod((store + "/images").c_str(), 0755);
    Ran r = up({"--launcher", "bwrap"});
    ASSERT_EQ(r.code(), 0) << r.out << r.err;
    int64_t port = r.answer()["port"];
    EXPECT_EQ(sh(port, "echo works").out, "works\n");
    // Two set-user-id root copies of id: one in the sandbox's upper layer and one in the image's
    // rootfs.
    std::string planted[] = {kiv + "/upper/suid-id", store + "/images/" + kImageID + "/rootfs/suid-id"};
    for (const auto& p : planted) {
        fs::copy_file("/usr/bin/id", p);
        ASSERT_EQ(::chmod(p.c_str(), 04755), 0);
    }
    // Through a shell: setpriv finds its program before it lets go of root.
    auto asNobody = [&](const std::string& program) {
        // sh -c 'exec "$0" -u' sets $0 to program, which then prints its effective uid.
        return runProg({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c",
                        "exec \"$0\" -u", program},
                       env());
    };
    // A reachable program shows nobody's uid, proving the way in works.
    EXPECT_EQ(asNobody("/usr/bin/id").out, "65534\n");  // the way in works for a program it may reach
    for (const auto& p : planted) {
        Ran got = asNobody(p);
        // Each planted file must neither run nor print a uid.
        EXPECT_NE(got.code(), 0) << p << ": " << got.out;
        EXPECT_EQ(got.out, "") << p;
    }
    // The owner's sandbox keeps working.
    EXPECT_EQ(sh(port, "echo still").out, "still\n");
}

// A read-only bind stays read-only below the mounts that its source holds, under both launchers.
TEST_F(UpTest, ReadOnlyBindCoversSubmounts) {
    std::string sub = project + "/sub";
    fs::create_directories(sub);
    // A world-writable tmpfs below the project folder. The guard detaches it at scope end, even
    // when an assertion returns early.
    ASSERT_EQ(::mount("tmpfs", sub.c_str(), "tmpfs", 0, "mode=0777"), 0);
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{sub};
    // Each launcher gets its own start, and stop between them lets the next up start fresh.
    for (const char* launcher : {"unshare", "bwrap"}) {
        SCOPED_TRACE(launcher);
        Ran r = up({"--launcher", launcher, "--ro-bind", project + "=/ro"});
        ASSERT_EQ(r.code(), 0) << r.out << r.err;
        // Each refused touch names its path on stderr, while reading still works.
        Ran c = sh(r.answer()["port"], "touch /ro/top; touch /ro/sub/below; cat /ro/README");
        EXPECT_NE(c.err.find("/ro/top"), std::string::npos) << c.err;
        EXPECT_NE(c.err.find("/ro/sub/below"), std::string::npos) << c.err;
        EXPECT_EQ(c.out, "project file\n");
        EXPECT_FALSE(fs::exists(project + "/top"));
        EXPECT_FALSE(fs::exists(sub + "/below"));
        Ran stop = runProg({bin + "/kivrun", "stop", "--kiv", kiv}, env());
        EXPECT_EQ(stop.code(), 0) << stop.out;
        started.clear();
    }
}

TEST_F(UpTest, ForegroundHidesTokenAndStopsOnEndOfInput) {
    // The child's stdin and stdout are pipes, so closing in[1] gives the keeper its end of input.
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    auto args = upArgs({"--foreground"});
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        execWithSystemPath(args);
    }
    ::close(in[0]);
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    json a = json::parse(line, nullptr, false);
    ASSERT_TRUE(a.is_object() && a.value("ok", false)) << line;
    pid_t launcher = a["pid"];
    started.push_back(launcher);
    EXPECT_TRUE(running(launcher));
    // The token given on the command line no longer shows in the keeper's command line.
    std::string cl = cmdline(pid);
    EXPECT_NE(cl.find(std::string("--env") + '\0'), std::string::npos);
    EXPECT_EQ(cl.find(token), std::string::npos);

    auto tree = treeOf(launcher);
    ::close(in[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(out[0]);
    for (pid_t p : tree) EXPECT_TRUE(gone(p)) << p;
}

// Two ups on one folder at once: exactly one starts, the other reuses it, and both report the same
// pid and port.
TEST_F(UpTest, ConcurrentUpsShareOneStart) {
    Ran r1, r2;
    std::thread t([&] { r1 = up(); });
    r2 = up();
    t.join();
    ASSERT_EQ(r1.code(), 0) << r1.out;
    ASSERT_EQ(r2.code(), 0) << r2.out;
    json a = r1.answer(), b = r2.answer();
    EXPECT_NE(a["reused"], b["reused"]);
    EXPECT_EQ(a["pid"], b["pid"]);
    EXPECT_EQ(a["port"], b["port"]);
}

// As plain users the launcher is bubblewrap.
struct UserCase {
    // The test user's name; cases that share a name share one user.
    const char* name;
    bool subIDs;
    std::vector<std::string> extra;
    const char* overlay;
};

// Lets gtest show a case as its user name and overlay.
void PrintTo(const UserCase& c, std::ostream* os) { *os << c.name << " " << c.overlay; }

class PlainUpTest : public UpTest, public ::testing::WithParamInterface<UserCase> {};

TEST_P(PlainUpTest, Starts) {
    const auto& p = GetParam();
    // Static, so each user is made once per test process across all instances.
    static std::map<std::string, testing::TestUser> users;
    if (!users.count(p.name)) users[p.name] = testing::ensureUser(p.name, p.subIDs);
    const auto& u = users[p.name];
    ASSERT_TRUE(u.ok);
    // Plain users need to open /dev/fuse for fuse-overlayfs.
    if (std::string(p.overlay) == "fuse") ::chmod("/dev/fuse", 0666);
    runAs(u);
    Ran r = up(p.extra);
    // On failure, kivd.log is shown too.
    ASSERT_EQ(r.code(), 0) << r.out << r.err << kiv::readFile(kiv + "/kivd.log").value_or("");
    json a = r.answer();
    IDMap expect;
    {
        // The map the user should get, read as that user would.
        auto start = subIDs("/etc/subuid", u.name, u.uid), gstart = subIDs("/etc/subgid", u.name, u.uid);
        expect.mode = p.subIDs ? "subuid" : "single";
        expect.uidStart = start.start;
        expect.gidStart = gstart.start;
    }
    EXPECT_EQ(a["launcher"], "bwrap");
    EXPECT_EQ(a["idmap"], expect.mode);
    EXPECT_EQ(a["overlay"], p.overlay);
    pid_t launcher = a["pid"];
    // The launcher's command line starts with the bubblewrap path.
    EXPECT_EQ(cmdline(launcher).rfind("/usr/bin/bwrap", 0), 0u);

    // Under bubblewrap its own first process is process 1 and kivd runs below it.
    Ran c = sh(a["port"], "hostname; tr '\\0' '\\n' </proc/1/cmdline | head -1; ps -o pid,comm | grep -w kivd | head -1; "
                          "cat /etc/marker; id -u; echo hi >/tmp/x");
    ASSERT_EQ(c.code(), 0) << c.err;
    std::istringstream lines(c.out);
    std::string host, one, kivdLine, marker, id;
    std::getline(lines, host);
    std::getline(lines, one);
    std::getline(lines, kivdLine);
    std::getline(lines, marker);
    std::getline(lines, id);
    EXPECT_EQ(host, "tarvik-kiv");
    EXPECT_EQ(one, "/usr/bin/bwrap");
    // Inside the sandbox, kivd is process 2, below bwrap as process 1.
    EXPECT_EQ(kivdLine.substr(kivdLine.find_first_not_of(' ')), "2 kivd") << c.out;
    EXPECT_EQ(marker, "from the image");
    EXPECT_EQ(id, "0");

    pid_t kivd = kivdPid(launcher);
    ASSERT_GT(kivd, 0);
    // Nothing of the launcher's descriptors reaches kivd (a pipe of the id-map handshake, say).
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(kivd) + "/fd"))
        EXPECT_EQ(fs::read_symlink(e.path()).string().rfind("pipe:", 0), std::string::npos)
            << e.path() << " " << fs::read_symlink(e.path());
    std::istringstream map(kiv::readFile("/proc/" + std::to_string(kivd) + "/uid_map").value_or(""));
    std::string words, w;
    while (map >> w) words += (words.empty() ? "" : " ") + w;
    std::string want = "0 " + std::to_string(u.uid) + " 1";
    if (p.subIDs) want += " 1 " + std::to_string(expect.uidStart) + " 65535";
    EXPECT_EQ(words, want);
    struct stat st;
    // A file written by root inside belongs to the user on the host.
    ASSERT_EQ(::stat((kiv + "/upper/tmp/x").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, u.uid);
    auto spec = json::parse(kiv::readFile(kiv + "/spec.json").value_or(""), nullptr, false);
    // For plain users, spec.json names paths as seen inside the launcher, and the bind source is
    // numbered under /.tarv/b.
    EXPECT_EQ(spec["lower"], "/.tarv/lower");
    // apt_root is true only when the user has no subordinate ids.
    EXPECT_EQ(spec["apt_root"], !p.subIDs);
    EXPECT_EQ(spec["binds"], json::parse(R"([{"src":"/.tarv/b/0","dst":"/project"}])"));
}

INSTANTIATE_TEST_SUITE_P(Users, PlainUpTest,
                         ::testing::Values(UserCase{"kivupsingle", false, {}, "kernel"},
                                           UserCase{"kivupsub", true, {}, "kernel"},
                                           UserCase{"kivupsub", true, {"--overlay", "fuse"}, "fuse"},
                                           UserCase{"kivupsingle", false, {"--overlay", "fuse"}, "fuse"}),
                         [](const auto& info) {
                             // The suite name joins the id mode and overlay, for example
                             // "Subuidfuse".
                             return std::string(info.param.subIDs ? "Subuid" : "Single") + info.param.overlay;
                         });

TEST_F(UpTest, SubuidNeedsARange) {
    auto u = testing::ensureUser("kivupsingle", false);
    ASSERT_TRUE(u.ok);
    runAs(u);
    Ran r = up({"--idmap", "subuid"});
    EXPECT_EQ(r.code(), 1);
    EXPECT_EQ(r.answer().value("error", ""), "no subordinate ids for this user (newuidmap, /etc/subuid)");
    EXPECT_TRUE(fs::is_directory(kiv + "/upper"));
    EXPECT_FALSE(fs::exists(kiv + "/spec.json"));
}

}  // namespace
}  // namespace kivrun
