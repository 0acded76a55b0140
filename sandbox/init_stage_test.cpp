/*
 * Tests the init stage's helpers as root: the overlay mount in kernel and FUSE modes with its
 * error notes, ensureDir, prepareRoot over a kernel overlay, imageLinksFile and stageInit's
 * argument checks. Each fixture test unshares a private mount namespace, builds lower, upper, work
 * and merged folders in a temporary folder, and has TearDown detach everything mounted below that
 * folder and check that nothing is left. PrepareRootTest adds a small image and a Spec with two
 * binds, then mounts the overlay before each test. Tests skip themselves without root.
 */
#include "sandbox/init_stage.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace kivrun {
namespace {

namespace fs = std::filesystem;

void writeText(const std::string& path, const std::string& text) {
    // Parent folders are made first so a test can write a deep path in one call; stream errors are
    // not checked.
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

std::string readText(const std::string& path) {
    // A missing file gives an empty string, because the failed stream yields no characters.
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Mount points below `path` in this process's mount namespace, with their options.
std::vector<std::pair<std::string, std::string>> mountsBelow(const std::string& path) {
    // Runs in the namespace of the calling process, so it sees only what the test mounted after
    // unshare plus the inherited mounts.
    std::vector<std::pair<std::string, std::string>> out;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string a, b, c, d, point, opts;
        // In each mountinfo line the fifth field is the mount point and the sixth is the per-mount
        // option list; the first four fields are skipped.
        f >> a >> b >> c >> d >> point >> opts;
        // The path plus "/" test keeps a sibling such as dir + "x" from matching dir.
        if (point == path || point.starts_with(path + "/")) out.emplace_back(point, opts);
    }
    return out;
}

// Each test runs in a private mount namespace of its own process; whatever it mounted is detached
// again and checked gone.
class InitStageTest : public ::testing::Test {
protected:
    std::unique_ptr<kivtest::TempDir> tmp;
    std::string dir;
    void SetUp() override {
        // Without root the test is skipped and dir stays empty, which TearDown checks before doing
        // anything.
        if (geteuid() != 0) GTEST_SKIP() << "mount tests need root";
        // The mounts are made private only after unshare, so no mount made by the test can
        // propagate back into the host's namespace.
        ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
        ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
        tmp = std::make_unique<kivtest::TempDir>("initstage");
        dir = tmp->path();
        for (const char* d : {"/lower", "/upper", "/work", "/merged"}) fs::create_directories(dir + d);
    }
    void TearDown() override {
        // Nothing was set up for a skipped test.
        if (dir.empty()) return;
        auto m = mountsBelow(dir);
        // Walking the list backwards detaches the later, deeper mounts first; MNT_DETACH keeps a
        // busy mount from failing the cleanup.
        for (auto it = m.rbegin(); it != m.rend(); ++it) ::umount2(it->first.c_str(), MNT_DETACH);
        EXPECT_TRUE(mountsBelow(dir).empty());
        tmp.reset();
    }
    std::string overlay() {
        // Asks for the kernel overlay with no FUSE program; a failure is recorded and an empty
        // string is returned instead of a mode name.
        auto mode = mountOverlayMode(dir + "/lower", dir + "/upper", dir + "/work", dir + "/merged", false, "");
        EXPECT_TRUE(mode.has_value()) << mode.error().msg;
        return mode.value_or("");
    }
};

TEST_F(InitStageTest, OverlayNotes) {
    // The lower folder is missing, so the message is expected to carry two notes joined by "; ".
    auto both = mountOverlayMode(dir + "/none", dir + "/upper", dir + "/work", dir + "/merged", false, "");
    ASSERT_FALSE(both.has_value());
    EXPECT_EQ(both.error().msg, "overlay: no such file or directory; no such file or directory");

    // No /dev/fuse: a tmpfs over /dev in this namespace.
    ASSERT_EQ(::mount("tmpfs", "/dev", "tmpfs", 0, nullptr), 0);
    auto nofuse = mountOverlayMode(dir + "/lower", dir + "/upper", dir + "/work", dir + "/merged", true,
                                   "/usr/bin/fuse-overlayfs");
    ::umount2("/dev", MNT_DETACH);
    // /dev is unmounted before the asserts, so an assertion that stops the test still leaves /dev
    // restored.
    ASSERT_FALSE(nofuse.has_value());
    // With FUSE requested, the kernel attempt is expected to be noted as skipped, and the FUSE
    // attempt fails for lack of /dev/fuse.
    EXPECT_EQ(nofuse.error().msg, "overlay: kernel overlay skipped; no /dev/fuse");
}

TEST_F(InitStageTest, OverlayModes) {
    writeText(dir + "/lower/f", "lower");
    EXPECT_EQ(overlay(), "kernel");
    writeText(dir + "/merged/g", "upper");
    // A write through merged that shows up in upper proves a real overlay is mounted.
    EXPECT_EQ(readText(dir + "/upper/g"), "upper");
    ::umount2((dir + "/merged").c_str(), MNT_DETACH);

    // Folder names the option string would split at.
    std::string odd = dir + "/a,b:c\\d";
    for (const char* d : {"/lower", "/upper", "/work", "/merged"}) fs::create_directories(odd + d);
    writeText(odd + "/lower/f", "odd");
    auto m = mountOverlayMode(odd + "/lower", odd + "/upper", odd + "/work", odd + "/merged", false, "");
    ASSERT_TRUE(m.has_value()) << m.error().msg;
    // Reading the lower file through merged shows the overlay found its layers at the odd path.
    EXPECT_EQ(readText(odd + "/merged/f"), "odd");
    ::umount2((odd + "/merged").c_str(), MNT_DETACH);

    // The FUSE half runs only where the host has both the device and the program; otherwise it is
    // passed over without a failure.
    if (access("/dev/fuse", F_OK) == 0 && access("/usr/bin/fuse-overlayfs", X_OK) == 0) {
        auto fuse = mountOverlayMode(dir + "/lower", dir + "/upper", dir + "/work", dir + "/merged", true,
                                     "/usr/bin/fuse-overlayfs");
        ASSERT_TRUE(fuse.has_value()) << fuse.error().msg;
        EXPECT_EQ(*fuse, "fuse");
        EXPECT_EQ(readText(dir + "/merged/f"), "lower");
        // A plain umount2 without MNT_DETACH must succeed, so nothing may still hold the FUSE
        // mount.
        EXPECT_EQ(::umount2((dir + "/merged").c_str(), 0), 0);
    }
}

TEST_F(InitStageTest, EnsureDir) {
    EXPECT_TRUE(ensureDir(dir + "/x/y/z").has_value());
    EXPECT_TRUE(fs::is_directory(dir + "/x/y/z"));
    // An existing folder is accepted again.
    EXPECT_TRUE(ensureDir(dir + "/x").has_value());
    writeText(dir + "/file", "");
    EXPECT_EQ(ensureDir(dir + "/file").error().msg, dir + "/file is not a folder");
    fs::create_symlink(dir + "/x", dir + "/link");
    // A link to a folder is refused just like a regular file, so ensureDir does not follow links.
    EXPECT_EQ(ensureDir(dir + "/link").error().msg, dir + "/link is not a folder");
}

class PrepareRootTest : public InitStageTest {
protected:
    Spec spec;
    std::string merged() { return dir + "/merged"; }
    void SetUp() override {
        InitStageTest::SetUp();
        // The base SetUp may have skipped the test; the image and the overlay are then left
        // unbuilt.
        if (IsSkipped()) return;
        std::string l = dir + "/lower";
        writeText(l + "/etc/hosts", "image hosts\n");
        writeText(l + "/etc/own-resolv", "nameserver 10.9.9.9\n");
        // An absolute link target is meant to be read inside the new root, where it leads to the
        // image's own own-resolv.
        fs::create_symlink("/etc/own-resolv", l + "/etc/resolv.conf");
        fs::create_directories(l + "/etc/apt/apt.conf.d");
        writeText(dir + "/kivd", "#!/bin/sh\n");
        writeText(dir + "/hosts", "sandbox hosts\n");
        writeText(dir + "/resolv", "nameserver 10.1.1.1\n");
        fs::create_directories(dir + "/project");
        writeText(dir + "/project/p", "project file");
        spec.kivd = dir + "/kivd";
        spec.hosts = dir + "/hosts";
        spec.resolv = dir + "/resolv";
        // Neither bind target exists in the image: one read-write folder and one read-only file.
        spec.binds = {{dir + "/project", "/work/proj", false}, {dir + "/hosts", "/srv/ro-file", true}};
        spec.aptRoot = true;
        ASSERT_EQ(overlay(), "kernel");
    }
    std::string optsOf(const std::string& point) {
        for (const auto& [p, o] : mountsBelow(point))
            if (p == point) return "," + o + ",";
        return "";
    }
};

TEST_F(PrepareRootTest, PreparesTheRoot) {
    auto r = prepareRoot(merged(), spec);
    ASSERT_TRUE(r.has_value()) << r.error().msg;
    EXPECT_TRUE(r->shadows.empty());
    EXPECT_TRUE(r->made.empty());
    std::string m = merged();
    struct stat st;
    ASSERT_EQ(::stat((m + "/tmp").c_str(), &st), 0);
    // The permission bits 01777 are world-writable with the sticky bit.
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    for (const char* d : {"/run", "/opt/tarvik/bin"}) EXPECT_TRUE(fs::is_directory(m + d)) << d;
    EXPECT_TRUE(fs::exists(m + "/proc/self/status"));
    EXPECT_NE(optsOf(m + "/proc").find(",nosuid,nodev,noexec,"), std::string::npos) << optsOf(m + "/proc");
    EXPECT_TRUE(fs::exists(m + "/dev/null"));
    EXPECT_NE(optsOf(m + "/dev/shm"), "");
    EXPECT_NE(optsOf(m + "/sys").find(",ro,"), std::string::npos);
    // kivd is bound read-only into the root at /opt/tarvik/bin.
    EXPECT_NE(optsOf(m + "/opt/tarvik/bin/kivd").find(",ro,"), std::string::npos);
    EXPECT_EQ(readText(m + "/opt/tarvik/bin/kivd"), "#!/bin/sh\n");
    // The image's regular hosts file is covered; its linked resolv.conf is its own.
    EXPECT_EQ(readText(m + "/etc/hosts"), "sandbox hosts\n");
    EXPECT_NE(optsOf(m + "/etc/hosts").find(",ro,"), std::string::npos);
    EXPECT_TRUE(fs::is_symlink(m + "/etc/resolv.conf"));
    EXPECT_EQ(readText(m + "/etc/own-resolv"), "nameserver 10.9.9.9\n");
    EXPECT_EQ(readText(m + "/work/proj/p"), "project file");
    EXPECT_EQ(optsOf(m + "/work/proj").find(",ro,"), std::string::npos);
    EXPECT_NE(optsOf(m + "/srv/ro-file").find(",ro,"), std::string::npos);
    EXPECT_EQ(readText(m + "/etc/apt/apt.conf.d/00tarvik-kiv"), "APT::Sandbox::User \"root\";\n");
    // The APT line is 27 bytes including its newline, so the size check rules out extra text.
    EXPECT_EQ(fs::file_size(m + "/etc/apt/apt.conf.d/00tarvik-kiv"), 27u);
}

TEST_F(PrepareRootTest, ReplacesLinksThatLeadNowhere) {
    // Writing into merged before prepareRoot plants a dangling resolv.conf and an APT file of the
    // user's own.
    fs::remove(merged() + "/etc/resolv.conf");
    fs::create_symlink("/nowhere", merged() + "/etc/resolv.conf");
    writeText(merged() + "/etc/apt/apt.conf.d/00tarvik-kiv", "mine\n");
    auto r = prepareRoot(merged(), spec);
    ASSERT_TRUE(r.has_value()) << r.error().msg;
    EXPECT_EQ(readText(merged() + "/etc/resolv.conf"), "nameserver 10.1.1.1\n");
    // A link that leads nowhere is replaced with the sandbox's resolv file, while an existing APT
    // file is left as it was.
    EXPECT_EQ(readText(merged() + "/etc/apt/apt.conf.d/00tarvik-kiv"), "mine\n");
}

TEST_F(PrepareRootTest, RefusedBinds) {
    struct Case {
        BindSpec bind;
        std::string want;
    } cases[] = {
        {{dir + "/missing", "/x", false}, "bind source /x: stat " + dir + "/missing: no such file or directory"},
        {{dir + "/project", "/proc/sneaky", false}, "kiv root: /proc: goes into /proc"},
        {{dir + "/project", "/sys", false}, "kiv root: /sys: goes into /sys"},
    };
    for (const auto& c : cases) {
        // Each case copies the spec with its single bind, so one refused bind cannot affect the
        // next case.
        Spec s = spec;
        s.binds = {c.bind};
        auto r = prepareRoot(merged(), s);
        ASSERT_FALSE(r.has_value()) << c.want;
        EXPECT_EQ(r.error().msg, c.want);
        // Start afresh: detach what this round mounted inside the root.
        auto m = mountsBelow(merged());
        for (auto it = m.rbegin(); it != m.rend(); ++it)
            if (it->first != merged()) ::umount2(it->first.c_str(), MNT_DETACH);
    }
}

TEST_F(PrepareRootTest, ImageLinksFile) {
    std::string m = merged();
    fs::create_symlink("/etc", m + "/etc/dirlink");
    fs::create_symlink("/gone", m + "/etc/dangling");
    auto root = RootFS::open(m);
    ASSERT_TRUE(root.has_value());
    // Only a link that leads to a regular file inside the root counts; a regular file, a link to a
    // folder and a dangling link do not.
    EXPECT_TRUE(imageLinksFile(*root, "etc/resolv.conf"));
    EXPECT_FALSE(imageLinksFile(*root, "etc/hosts"));
    EXPECT_FALSE(imageLinksFile(*root, "etc/dirlink"));
    EXPECT_FALSE(imageLinksFile(*root, "etc/dangling"));
}

TEST(StageInit, NoSpec) {
    // Has no fixture and needs no root: both errors come before any mount.
    EXPECT_EQ(stageInit({}).error().msg, "init: no spec");
    EXPECT_EQ(stageInit({"/nonexistent/spec.json"}).error().msg,
              "open /nonexistent/spec.json: no such file or directory");
}

}  // namespace
}  // namespace kivrun
