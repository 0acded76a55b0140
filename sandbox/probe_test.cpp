/*
 * Tests that classifyIn picks the right code from output, sysctls and container state, and that
 * probeJSON keeps field order and drops empty texts. Real probe runs check success as root and as
 * two test users; fake bubblewrap scripts force each failure code. Every run must leave the work
 * folder empty, and every failure must still exit 0 with a JSON answer.
 */
#include "sandbox/probe.h"

#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>

#include "tests/support/kivrun.h"
#include "common/fs.h"

namespace kivrun {
namespace {

using testing::TempDir;

TEST(Classify, ByTable) {
    struct Case {
        std::string name;
        std::string output;
        bool container;
        std::optional<int64_t> apparmor, clone, maxNS;
        std::string code;
    };
    // Any text holding the refusal phrase counts; the rest of the line does not matter.
    const std::string refused = "bwrap: No permissions to create a new namespace, likely because the kernel ...";
    const Case cases[] = {
        {"refused clone in a container", refused, true, std::nullopt, std::nullopt, std::nullopt, "container"},
        {"refused clone outside beats apparmor", refused, false, 1, std::nullopt, std::nullopt, "userns_denied"},
        {"uid map denied under apparmor", "bwrap: setting up uid map: Permission denied\n", false, 1, std::nullopt,
         std::nullopt, "apparmor"},
        {"apparmor read as 0 is no cause", "bwrap: setting up uid map: Permission denied", false, 0, std::nullopt,
         std::nullopt, "userns_denied"},
        {"clone switched off", "whatever", false, std::nullopt, 0, std::nullopt, "userns_off"},
        {"no user namespaces at all", "whatever", false, std::nullopt, std::nullopt, 0, "userns_off"},
        {"operation not permitted", "unshare: unshare failed: Operation not permitted", false, std::nullopt, 1, 10,
         "userns_denied"},
        {"uid_map write", "write /proc/self/uid_map", false, std::nullopt, std::nullopt, std::nullopt, "userns_denied"},
        {"anything else", "bwrap: Can't mount proc on /newroot/proc: Device busy", false, 0, 1, 100, "start"},
        {"a last JSON-looking line that is not JSON", "oops\n{\"overlay\":", false, std::nullopt, std::nullopt,
         std::nullopt, "start"},
    };
    // Each output is wrapped in spaces and a newline, so the detail check shows trimming, e.g. "
    // x\n" gives "x".
    for (const auto& c : cases) {
        ProbeResult in;
        in.kernel = "6.1.0";
        in.apparmorRestrictUnprivilegedUserns = c.apparmor;
        in.unprivilegedUsernsClone = c.clone;
        in.maxUserNamespaces = c.maxNS;
        ProbeResult out = classifyIn("  " + c.output + "\n", in, c.container);
        EXPECT_EQ(out.code, c.code) << c.name;
        EXPECT_FALSE(out.ok) << c.name;
        // Trailing newlines are cut from the expected text because trimming removes them as well.
        EXPECT_EQ(out.detail, c.output.substr(0, c.output.find_last_not_of('\n') + 1)) << c.name;
        EXPECT_EQ(out.kernel, "6.1.0");
    }
    // A default result has no sysctl read, so only the output decides; setting maxUserNamespaces
    // to 0 then changes the reason.
    ProbeResult r;
    EXPECT_EQ(classifyIn("x", r, false).reason, "bubblewrap could not start a namespace");
    r.maxUserNamespaces = 0;
    EXPECT_EQ(classifyIn("x", r, false).reason, "user namespaces are off (user.max_user_namespaces=0)");
}

TEST(ProbeAnswer, FieldOrderAndOmissions) {
    ProbeResult r;
    r.kernel = "6.1.0";
    r.maxUserNamespaces = 5;
    r.code = "disk";
    r.ms = 3;
    // Empty texts are omitted, null sysctls stay as null, and the keys follow the field order.
    EXPECT_EQ(probeJSON(r).dump(),
              "{\"ok\":false,\"kernel\":\"6.1.0\",\"apparmor_restrict_unprivileged_userns\":null,"
              "\"unprivileged_userns_clone\":null,\"max_user_namespaces\":5,\"root\":false,\"code\":\"disk\",\"ms\":3}");
}

// This counts the entries other than "." and ".."; a folder that cannot be opened reports not
// empty.
bool emptyDir(const std::string& p) {
    DIR* d = opendir(p.c_str());
    if (!d) return false;
    int n = 0;
    while (dirent* e = readdir(d)) n += std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..";
    closedir(d);
    return n == 0;
}

// Unparsable output becomes null, so the field checks fail instead of the test throwing.
nlohmann::json answerOf(const testing::Ran& r) {
    try {
        return nlohmann::json::parse(r.out);
    } catch (...) {
        return nullptr;
    }
}

TEST(Probe, RootAndPlainUsersSucceedAndLeaveNothing) {
    TempDir dir;
    std::string bin = testing::publicKivrun(dir);
    ASSERT_FALSE(bin.empty());
    std::string work = dir / "work";
    mkdir(work.c_str(), 0);
    // chmod sets the mode because mkdir's mode is masked by umask. 01777 lets each test user
    // create probe folders, and the sticky bit keeps them from removing other users' folders.
    chmod(work.c_str(), 01777);

    // This runs as the test's own user and expects root, hence launcher "unshare".
    auto root = testing::runProgram({bin, "probe", "--dir", work});
    EXPECT_EQ(root.status, 0);
    auto a = answerOf(root);
    EXPECT_EQ(a["ok"], true) << root.out;
    EXPECT_EQ(a["launcher"], "unshare");
    EXPECT_EQ(a["overlay"], "kernel");
    EXPECT_EQ(a["idmap"], "single");
    EXPECT_EQ(a["root"], true);
    EXPECT_TRUE(emptyDir(work));

    struct U {
        testing::TestUser user;
        std::string idmap;
    };
    // The expected id mapping differs between the user created with true ("subuid") and with false
    // ("single").
    for (const U& u : {U{testing::ensureUser("kivrcli-sub", true), "subuid"},
                       U{testing::ensureUser("kivrcli-single", false), "single"}}) {
        auto r = testing::runProgram({bin, "probe", "--dir", work}, nullptr, [&] { testing::becomeUserOrExit(u.user); });
        EXPECT_EQ(r.status, 0) << u.user.name;
        auto j = answerOf(r);
        EXPECT_EQ(j["ok"], true) << r.out;
        EXPECT_EQ(j["launcher"], "bwrap");
        EXPECT_EQ(j["bwrap"], "/usr/bin/bwrap");
        EXPECT_FALSE(j["bwrap_version"].get<std::string>().empty());
        EXPECT_EQ(j["overlay"], "kernel");
        EXPECT_EQ(j["idmap"], u.idmap) << u.user.name;
        EXPECT_EQ(j["root"], false);
        EXPECT_TRUE(emptyDir(work)) << u.user.name;
    }
}

TEST(Probe, FailuresAreAnswersAndLeaveNothing) {
    TempDir dir;
    std::string bin = testing::publicKivrun(dir);
    std::string work = dir / "work";
    mkdir(work.c_str(), 0);
    chmod(work.c_str(), 01777);
    auto user = testing::ensureUser("kivrcli-single", false);

    // A missing --dir folder makes folder creation fail: code "disk", yet exit status 0.
    auto disk = testing::kivrun({"probe", "--dir", dir / "missing"});
    EXPECT_EQ(disk.status, 0);
    auto d = answerOf(disk);
    EXPECT_EQ(d["ok"], false);
    EXPECT_EQ(d["code"], "disk");
    EXPECT_EQ(d["reason"], "cannot write the kiv folder");

    // Fake launchers stand in for a host that refuses namespaces or mounts.
    struct Case {
        std::string script;
        std::string code;
    };
    // The third script prints a valid inner answer with overlay "none", which reaches the overlay
    // branch. The fourth prints truncated JSON and exits 0, which falls to classify and "start".
    const Case cases[] = {
        {"echo 'bwrap: setting up uid map: Permission denied' >&2; exit 1", "userns_denied"},
        {"echo 'bwrap: something odd'; exit 1", "start"},
        {"echo '{\"uid\":0,\"overlay\":\"none\",\"error\":\"overlay: invalid argument\"}'", "overlay"},
        {"echo '{\"uid\":0,\"overlay\":'", "start"},
    };
    for (const auto& c : cases) {
        std::string fake = dir / "fakebwrap";
        {
            // The stream closes at the end of this block, so the script is complete before it is
            // made executable and run.
            std::ofstream(fake) << "#!/bin/sh\n" << c.script << "\n";
        }
        chmod(fake.c_str(), 0755);
        auto r = testing::runProgram({bin, "probe", "--dir", work, "--bwrap", fake}, nullptr,
                                     [&] { testing::becomeUserOrExit(user); });
        EXPECT_EQ(r.status, 0);
        auto j = answerOf(r);
        EXPECT_EQ(j["ok"], false) << r.out;
        EXPECT_EQ(j["code"], c.code) << c.script;
        EXPECT_EQ(j["bwrap"], fake);
        EXPECT_TRUE(emptyDir(work)) << c.script;
        if (c.code == "overlay") {
            EXPECT_EQ(j["detail"], "overlay: invalid argument");
            // This expected reason holds only on a kernel of 5.11 or later.
            EXPECT_EQ(j["reason"], "overlayfs does not mount in a user namespace here and fuse-overlayfs is not installed");
        }
    }
}

}  // namespace
}  // namespace kivrun
