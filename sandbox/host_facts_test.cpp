/*
 * Tests the host-facts helpers: table-driven cases for kernelAtLeast and subIDs, bwrapVersion
 * against small shell scripts, and tool search and sysctl reads on the real host. The id-map tests
 * create test users, run detectIDMap in forked children as those users, and pass results back over
 * a pipe as text. The threshold test also bind-mounts its own subuid and subgid files over the
 * system ones in a private mount namespace. It therefore needs root, as does the check that the
 * test process itself maps as single.
 */
#include "sandbox/host_facts.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include "tests/support/kivrun.h"

namespace kivrun {
namespace {

using testing::TempDir;

// chmod after writing sets the exact mode whatever the umask is and whether or not the file
// already existed.
void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

TEST(HostFacts, KernelAtLeast) {
    struct Case {
        std::string release;
        int major, minor;
        bool want;
    };
    // "5.11.0.1.2" splits only twice, so its tail "0.1.2" is never read; "6" has no second part
    // and gives false.
    const Case cases[] = {
        {"5.10.0-28-amd64", 5, 11, false},
        {"5.11", 5, 11, true},
        {"6.1.0", 5, 11, true},
        {"6", 5, 11, false},
        {"", 5, 11, false},
        {"5.15-generic", 5, 15, true},
        {"4.19.0", 5, 11, false},
        {"x.y", 0, 0, true},  // no leading digits count as 0
        {"5.11.0.1.2", 5, 11, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kernelAtLeast(c.release, c.major, c.minor), c.want) << c.release << " >= " << c.major << "." << c.minor;
}

TEST(HostFacts, SubIDs) {
    struct Case {
        std::string text;
        SubIDRange want;
    };
    // Example: in "kiv:100000:0\n1000:400000:65536\n" the first line fails on its zero count. The
    // second line then matches the uid 1000 passed below.
    const Case cases[] = {
        {"kiv:100000:65536\n", {100000, 65536}},
        {"other:1:65536\n  kiv:200000:70000  \n", {200000, 70000}},
        {"1000:300000:65536\n", {300000, 65536}},  // the numeric id counts too
        {"kiv:100000:0\n1000:400000:65536\n", {400000, 65536}},  // a count of 0 is passed over
        {"kiv:x:65536\nkiv:5:6\n", {5, 6}},  // unparsable lines are passed over
        {"kiv:1:2:3\nkiv:1\n", {0, 0}},  // wrong field counts never count
        {"", {0, 0}},
    };
    TempDir dir;
    // Each case overwrites the same file, so no lines from an earlier case remain.
    for (const auto& c : cases) {
        writeFile(dir / "subuid", c.text);
        SubIDRange got = subIDs(dir / "subuid", "kiv", 1000);
        EXPECT_EQ(got.start, c.want.start) << c.text;
        EXPECT_EQ(got.count, c.want.count) << c.text;
    }
    SubIDRange missing = subIDs(dir / "none", "kiv", 1000);
    EXPECT_EQ(missing.count, 0);
}

TEST(HostFacts, BwrapVersion) {
    TempDir dir;
    writeFile(dir / "v", "#!/bin/sh\necho 'bubblewrap 0.9.0'\n", 0755);
    writeFile(dir / "quiet", "#!/bin/sh\n", 0755);
    writeFile(dir / "fails", "#!/bin/sh\necho 'bubblewrap 1.0'\nexit 1\n", 0755);
    EXPECT_EQ(bwrapVersion(dir / "v"), "0.9.0");
    // "quiet" prints nothing, so the trimmed text is empty; "fails" prints a version but exits 1,
    // which still gives empty.
    EXPECT_EQ(bwrapVersion(dir / "quiet"), "");
    EXPECT_EQ(bwrapVersion(dir / "fails"), "");
    EXPECT_EQ(bwrapVersion(dir / "absent"), "");
    // Needs a working bubblewrap on the host.
    EXPECT_FALSE(bwrapVersion(findBwrap("")).empty());
}

TEST(HostFacts, FindTools) {
    TempDir dir;
    writeFile(dir / "mybwrap", "", 0755);
    EXPECT_EQ(findBwrap(dir / "mybwrap"), dir / "mybwrap");
    // These expectations assume the host resolves bwrap and unshare to /usr/bin.
    EXPECT_EQ(findBwrap(dir / "absent"), "/usr/bin/bwrap");  // falls back to the search
    EXPECT_EQ(findTool(dir / "absent", "unshare"), "");       // a given path is never searched past
    EXPECT_EQ(findTool("", "unshare"), "/usr/bin/unshare");
    EXPECT_EQ(findTool("", "no-such-tool-here"), "");
}

TEST(HostFacts, Sysctl) {
    EXPECT_TRUE(readSysctl("kernel.pid_max").has_value());
    // A missing /proc/sys file gives no value.
    EXPECT_FALSE(readSysctl("kernel.no_such_setting").has_value());
    EXPECT_FALSE(kernelRelease().empty());
}

// What detectIDMap answers for the user, computed in a child running as that user.
std::string idMapAs(const testing::TestUser& u, int64_t* uidStart = nullptr) {
    int p[2];
    if (pipe(p) != 0) return "pipe";
    int st = testing::asUser(u, [&] {
        IDMap m = detectIDMap("auto");
        // Sends "mode uidStart uidCount gidCount", for example "subuid 100000 65536 65536".
        std::string line = m.mode + " " + std::to_string(m.uidStart) + " " + std::to_string(m.uidCount) + " " +
                           std::to_string(m.gidCount);
        return write(p[1], line.data(), line.size()) == ssize_t(line.size()) ? 0 : 1;
    });
    close(p[1]);
    char buf[256];
    ssize_t n = read(p[0], buf, sizeof buf);
    close(p[0]);
    if (st != 0 || n <= 0) return "child failed";
    std::string out(buf, size_t(n));
    // stoll reads the second field and stops at the space after it.
    if (uidStart) *uidStart = std::stoll(out.substr(out.find(' ') + 1));
    // Example: "subuid 100000 65536 65536" becomes "subuid full", and "single 0 0 0" becomes
    // "single".
    return out.substr(0, out.find(' ')) + (out.find(" 65536 65536") != std::string::npos ? " full" : "");
}

TEST(HostFacts, DetectIDMapForTestUsers) {
    auto sub = testing::ensureUser("kivrcli-sub", true);
    auto single = testing::ensureUser("kivrcli-single", false);
    ASSERT_NE(sub.uid, 0u);
    ASSERT_NE(single.uid, 0u);
    int64_t start = 0;
    EXPECT_EQ(idMapAs(sub, &start), "subuid full");
    EXPECT_EQ(start, subIDs("/etc/subuid", sub.name, sub.uid).start);
    EXPECT_GE(start, 100000);
    EXPECT_EQ(idMapAs(single), "single");
    // The test process runs as root, where detectIDMap never looks for subordinate ids, even with
    // mode "subuid".
    EXPECT_EQ(detectIDMap("auto").mode, "single");  // root
    EXPECT_EQ(detectIDMap("subuid").mode, "single");
}

// detectIDMap's thresholds, with stand-in /etc/subuid and /etc/subgid bound over the real ones in a
// private mount namespace.
TEST(HostFacts, DetectIDMapThresholds) {
    auto u = testing::ensureUser("kivrcli-single", false);
    ASSERT_NE(u.uid, 0u);
    struct Case {
        std::string subuid, subgid, want;
    };
    std::string n = u.name, id = std::to_string(u.uid);
    // A count of 65535 in either file falls back to single. In the fourth case, the name line's
    // zero count is skipped, and the uid line's 70000 ids give a start of 300000 with the count
    // clipped to 65536.
    const Case cases[] = {
        {n + ":100000:65536\n", n + ":200000:65536\n", "subuid 100000 200000"},
        {n + ":100000:65535\n", n + ":200000:65536\n", "single 0 0"},
        {n + ":100000:65536\n", n + ":200000:65535\n", "single 0 0"},
        {n + ":100000:0\n" + id + ":300000:70000\n", id + ":400000:65536\n", "subuid 300000 400000"},
        {"", "", "single 0 0"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        writeFile(dir / "subuid", c.subuid);
        writeFile(dir / "subgid", c.subgid);
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        pid_t pid = fork();
        if (pid == 0) {
            // A new mount namespace with / made recursively private keeps the bind mounts from
            // reaching the host's /etc; exit 10 marks a setup failure.
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount((dir / "subuid").c_str(), "/etc/subuid", nullptr, MS_BIND, nullptr) != 0 ||
                mount((dir / "subgid").c_str(), "/etc/subgid", nullptr, MS_BIND, nullptr) != 0)
                _exit(10);
            // Mounting needs root, so the child switches to the user only after the files are in
            // place.
            testing::becomeUserOrExit(u);
            IDMap m = detectIDMap("auto");
            std::string line = m.mode + " " + std::to_string(m.uidStart) + " " + std::to_string(m.gidStart);
            // A subuid answer without both counts at 65536, or without the newuidmap path, is
            // reported as "bad" so that the comparison fails.
            if (m.mode == "subuid" && (m.uidCount != 65536 || m.gidCount != 65536 || m.newUIDMap.empty())) line = "bad";
            _exit(write(p[1], line.data(), line.size()) == ssize_t(line.size()) ? 0 : 11);
        }
        close(p[1]);
        char buf[128];
        ssize_t got = read(p[0], buf, sizeof buf);
        close(p[0]);
        int st = 0;
        waitpid(pid, &st, 0);
        // Status 0 shows that the mounts and the pipe write succeeded.
        EXPECT_EQ(WEXITSTATUS(st), 0) << c.subuid;
        EXPECT_EQ(std::string(buf, got > 0 ? size_t(got) : 0), c.want) << c.subuid << c.subgid;
    }
}

}  // namespace
}  // namespace kivrun
