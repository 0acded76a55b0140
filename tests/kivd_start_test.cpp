/*
 * Tests kivd's start-up. It checks that kivd is a static binary that runs in an empty chroot, and
 * that as PID 1 it starts a serving child, reaps orphans and ends cleanly on SIGTERM. It also
 * checks that fatal configuration errors end it with status 1, and that KIVD_INIT_CHILD makes PID
 * 1 serve by itself. The helpers read files and command output from the host side, and mounted
 * inspects the test process's own mount table.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/fs.h"
#include "tests/harness/client.h"
#include "tests/harness/sandbox.h"

using namespace kivtest;
using namespace std::chrono_literals;

namespace {

std::string slurp(const std::string& path) {
    auto r = kiv::readFile(path);
    return r ? *r : "";
}

// Reads the command's stdout to the end. The command's exit status is discarded.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

Reply request(const Sandbox& sb, const proto::Request& req) { return requestTo(sb, req); }

proto::Request ping(const std::string& token) {
    proto::Request r;
    r.token = token;
    r.op = "ping";
    return r;
}

// Searches the test process's own mountinfo, here to confirm that the sandbox's kivtest-sb mount
// is gone.
bool mounted(const std::string& what) { return slurp("/proc/self/mountinfo").find(what) != std::string::npos; }

}  // namespace

TEST(KivdStart, StaticAndVersionInEmptyChroot) {
    std::string kivd = std::string(KIV_BIN_DIR) + "/kivd";
    // The chroot below holds only the binary, so kivd can run there only if it is statically
    // linked.
    EXPECT_NE(run("file " + kivd).find("statically linked"), std::string::npos);
    TempDir empty("kivtest-chroot");
    ASSERT_EQ(system(("cp " + kivd + " " + empty.path() + "/kivd").c_str()), 0);
    EXPECT_EQ(run("chroot " + empty.path() + " /kivd --version x"), "revuvev\n");
}

TEST(KivdStart, Pid1ServesPingReapsAndEndsOnTerm) {
    SandboxOptions opts;
    opts.env = {{"KIVD_TOKEN", "s3cret"}};
    auto sb = Sandbox::start(opts);
    ASSERT_TRUE(sb) << sb.error().msg;
    auto& s = **sb;
    // kivd writes its port, followed by a newline, to this file inside the sandbox.
    EXPECT_EQ(slurp(s.hostPath("/run/kivtest.port")), std::to_string(s.port()) + "\n");

    int kivds = 0;
    std::string childPid;  // the serving kivd's pid inside the namespace
    // Counts processes whose comm is kivd. The last field of NSpid is the pid in the innermost
    // namespace, and the kivd whose inner pid is not 1 is the serving child.
    for (pid_t p : s.processes()) {
        if (slurp("/proc/" + std::to_string(p) + "/comm") != "kivd\n") continue;
        ++kivds;
        std::string status = slurp("/proc/" + std::to_string(p) + "/status");
        auto line = status.substr(status.find("NSpid:"));
        line = line.substr(0, line.find('\n'));
        std::string inner = line.substr(line.find_last_of(" \t") + 1);
        if (inner != "1") childPid = inner;
    }
    // PID 1 and its serving child.
    EXPECT_EQ(kivds, 2);
    // The token is gone from every kivd's visible environment.
    for (pid_t p : s.processes()) EXPECT_EQ(slurp("/proc/" + std::to_string(p) + "/environ").find("s3cret"), std::string::npos);

    auto rep = request(s, ping("s3cret"));
    ASSERT_TRUE(rep.exit) << rep.readError;
    // The ping's pid equals the child's namespace pid, so the child is the one answering.
    EXPECT_EQ(rep.data, 
              R"({"home":"/root","pid":)" + childPid + R"(,"root":"/","shell":"/bin/sh","uid":0,"version":"revuvev"})");
    EXPECT_EQ(rep.exit->code, 0);
    EXPECT_TRUE(rep.exit->signal.empty());
    EXPECT_EQ(rep.exit->waitedMs, 0);
    ASSERT_EQ(rep.frames.size(), 2u);

    // sh exits at once and leaves sleep running as an orphan.
    auto orphan = request(s, execRequest("s3cret", {"sh", "-c", "sleep 0.2 & exit 0"}));
    ASSERT_TRUE(orphan.exit) << orphan.readError << s.log();
    EXPECT_EQ(orphan.exit->code, 0);
    // 600 ms outlasts the 0.2 s sleep. After that, no process may be in state Z, which shows the
    // orphan was reaped.
    std::this_thread::sleep_for(600ms);
    for (pid_t p : s.processes()) {
        std::string st = slurp("/proc/" + std::to_string(p) + "/stat");
        EXPECT_EQ(st.find(") Z "), std::string::npos) << st;
    }

    s.signal(SIGTERM);
    auto status = s.wait(10);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    // After kivd ends, the sandbox's mount is gone from the host's table.
    EXPECT_FALSE(mounted("kivtest-sb"));
}

// Fatal start-up errors end kivd with status 1 and one log line, before anything is touched.
TEST(KivdStart, FatalStartErrors) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string log;
    } cases[] = {
        {{{"KIVD_TOKEN", ""}, {"KIVD_HOME", "/home/never"}}, "KIVD_TOKEN is not set"},
        {{{"KIVD_LISTEN", "256.1.1.1:0"}}, "listen: listen tcp 256.1.1.1:0: lookup 256.1.1.1: no such host"},
        {{{"KIVD_LISTEN", "127.0.0.1:99999"}}, "listen: listen tcp 127.0.0.1:99999: address 99999: invalid port"},
    };
    // For each case, start-up must fail with status 1, and the log line must appear between a
    // space and a newline. The first case shows that an empty token counts as not set.
    for (auto& c : cases) {
        SandboxOptions opts;
        opts.env = c.env;
        auto sb = Sandbox::start(opts);
        ASSERT_FALSE(sb);
        EXPECT_TRUE(sb.error().msg.starts_with("sandbox ended with status 1: ")) << sb.error().msg;
        EXPECT_NE(sb.error().msg.find(" " + c.log + "\n"), std::string::npos) << sb.error().msg;
        EXPECT_FALSE(mounted("kivtest-sb"));
    }
}

// With KIVD_INIT_CHILD set, kivd as PID 1 serves itself instead of starting a child.
TEST(KivdStart, InitChildServesAsPid1) {
    SandboxOptions opts;
    opts.env = {{"KIVD_INIT_CHILD", "1"}};
    auto sb = Sandbox::start(opts);
    ASSERT_TRUE(sb) << sb.error().msg;
    auto& s = **sb;
    auto rep = request(s, ping(s.token()));
    ASSERT_TRUE(rep.exit) << rep.readError;
    // With KIVD_INIT_CHILD set, the answering process is PID 1, and it is the only kivd process.
    EXPECT_EQ(nlohmann::json::parse(rep.data)["pid"], 1);
    int kivds = 0;
    for (pid_t p : s.processes()) kivds += slurp("/proc/" + std::to_string(p) + "/comm") == "kivd\n";
    EXPECT_EQ(kivds, 1);
    EXPECT_EQ(s.stop(), 0);
}
