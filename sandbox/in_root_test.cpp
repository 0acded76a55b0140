/*
 * Tests RootFS against a temporary image root that SetUp fills with etc/passwd and usr/lib. Links
 * are made in the image with chosen texts to check that walks resolve inside the root, stop at the
 * link limit and refuse special top-level names. ensure, chmodIn and reopen are checked for
 * replacing, refusing or detecting links, and fake openat2 functions play kernels without openat2,
 * with lasting EAGAIN, or with a disagreeing answer. RootFSMountTest runs as root in a private
 * mount namespace and reads /proc/self/mountinfo to check the flags of bind mounts and of mounts
 * made through mountIn.
 */
#include "sandbox/in_root.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace kivrun {
namespace {

namespace fs = std::filesystem;

// Parent folders are made first, since the stream does not create them.
void writeText(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

using kiv::Fd;

// Path-only descriptors cannot be read, so the file is reopened through its /proc/self/fd name;
// one read of at most 256 bytes, with "" on failure.
std::string readText(int fd) {
    std::string p = "/proc/self/fd/" + std::to_string(fd);
    Fd f(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    char buf[256];
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    return n > 0 ? std::string(buf, size_t(n)) : "";
}

// Each test gets a fresh temporary folder, so links and files made in one test never reach
// another.
class RootFSTest : public ::testing::Test {
protected:
    kivtest::TempDir tmp{"inroot"};
    std::string root() const { return tmp.path() + "/root"; }
    void SetUp() override {
        writeText(root() + "/etc/passwd", "image passwd\n");
        fs::create_directories(root() + "/usr/lib");
    }
    RootFS open() {
        auto r = RootFS::open(root());
        EXPECT_TRUE(r.has_value());
        return std::move(*r);
    }
    // The link text is stored as given, and the link's parent folders inside the image are made
    // first.
    void link(const std::string& text, const std::string& name) {
        fs::create_directories(fs::path(root() + "/" + name).parent_path());
        ASSERT_EQ(::symlink(text.c_str(), (root() + "/" + name).c_str()), 0);
    }
};

// Every case must resolve to names inside the root however many ".." it holds.
TEST_F(RootFSTest, LinksResolveInsideTheRoot) {
    link("/etc/passwd", "abs");
    link("../../etc", "usr/lib/up");
    // Traced: the leading ".." stay at the root, usr/lib/up turns into ../../etc from usr/lib,
    // which is etc, and passwd gives etc/passwd.
    link("/../../../usr/lib/up/passwd", "twisty");
    auto r = open();
    struct Case {
        const char* path;
        const char* names;
    } cases[] = {
        {"abs", "etc/passwd"},
        {"/abs", "etc/passwd"},
        {"../../etc", "etc"},
        {"usr/lib/up", "etc"},
        {"twisty", "etc/passwd"},
        {"./usr//./lib/../lib", "usr/lib"},
        {"", ""},
        {"..", ""},
    };
    // Each case's resolved names are compared joined, so the root itself reads "".
    for (const auto& c : cases) {
        auto o = r.walk(c.path, false);
        ASSERT_TRUE(o.has_value()) << c.path << ": " << o.error().msg;
        EXPECT_EQ(joinNames(o->names), c.names) << c.path;
    }
    auto o = r.walk("abs", false);
    ASSERT_TRUE(o.has_value());
    // The descriptor must be the image's passwd, not the host's one that the link text names.
    EXPECT_EQ(readText(o->fd.get()), "image passwd\n");
    // Results carry close-on-exec, so they never leak into a process the sandbox runs.
    EXPECT_TRUE(fcntl(o->fd.get(), F_GETFD) & FD_CLOEXEC);
}

// Builds 41 links, c0 through c40, with c40 pointing at etc/passwd, to find the edge of the link
// limit.
TEST_F(RootFSTest, LinkLimit) {
    // c0 -> c1 -> ... -> cN -> etc/passwd: N+1 links.
    for (int i = 0; i < 41; ++i) link(i == 40 ? "etc/passwd" : "c" + std::to_string(i + 1), "c" + std::to_string(i));
    auto r = open();
    auto ok = r.walk("c1", false);  // 40 links
    ASSERT_TRUE(ok.has_value()) << ok.error().msg;
    EXPECT_EQ(joinNames(ok->names), "etc/passwd");
    auto bad = r.walk("c0", false);  // 41 links
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().err, ELOOP);
    // The error names the link being followed when the limit was hit, here the last one, c40.
    EXPECT_EQ(bad.error().msg, "link /c40 (in the kiv): too many levels of symbolic links");
}

// Each case must fail with exactly the message shown, and the last check proves a failed walk
// creates nothing.
TEST_F(RootFSTest, Refusals) {
    writeText(root() + "/a", "file");
    fs::create_directories(root() + "/dir");
    // A link to /proc/self is refused once resolved, not by its own name.
    link("/proc/self", "p");
    auto r = open();
    // special is set after open, as the caller does once proc, dev and sys are mounted.
    r.special = {"proc", "dev", "sys"};
    struct Case {
        std::function<kiv::Result<Opened>()> op;
        const char* msg;
    } cases[] = {
        {[&] { return r.walk("a/b", false); }, "kiv root: /a/b: /a is not a folder"},
        {[&] { return r.walk("missing/x", false); }, "open /missing (in the kiv): no such file or directory"},
        {[&] { return r.ensure("proc/x", false); }, "kiv root: /proc: goes into /proc"},
        {[&] { return r.ensure("proc", true); }, "kiv root: /proc: goes into /proc"},
        {[&] { return r.walk("p/x", false); }, "kiv root: /p/x: goes into /proc"},
        {[&] { return r.ensure("dir", false); }, "kiv root: /dir: is not a file"},
        {[&] { return r.ensure("a", true); }, "kiv root: /a: is not a folder"},
        {[&] { return r.ensure("..", true); }, "kiv root: /..: not a name"},
        {[&] { return r.ensure("/", true); }, "kiv root: /: not a name"},
    };
    // The message is checked whole, so the wording of pathError and inKiv is fixed by these cases.
    for (const auto& c : cases) {
        auto o = c.op();
        ASSERT_FALSE(o.has_value()) << c.msg;
        EXPECT_EQ(o.error().msg, c.msg);
    }
    // A walk that allows "proc" may pass.
    auto ok = r.walk("proc", false, "proc");
    EXPECT_FALSE(ok.has_value());  // not there in this root, but not refused as special
    EXPECT_EQ(ok.error().msg, "open /proc (in the kiv): no such file or directory");
    // The failed walk of missing/x ran without create, so the folder must not exist.
    EXPECT_FALSE(fs::exists(root() + "/missing"));
}

// ensure replaces a link to a file with an empty file and a link to "/" with a folder, leaving
// both link targets as they were.
TEST_F(RootFSTest, EnsureMakesAndReplacesLinks) {
    link("/etc/passwd", "etc/resolv.conf");
    link("/", "etc/hostdir");
    auto r = open();
    auto f = r.ensure("etc/resolv.conf", false);
    ASSERT_TRUE(f.has_value()) << f.error().msg;
    EXPECT_EQ(joinNames(f->names), "etc/resolv.conf");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root() + "/etc/resolv.conf")));
    EXPECT_EQ(fs::file_size(root() + "/etc/resolv.conf"), 0u);
    // The link's former target, the image's passwd, is unchanged by the replacement.
    EXPECT_EQ(readText(r.walk("etc/passwd", false)->fd.get()), "image passwd\n");

    auto d = r.ensure("etc/hostdir", true);
    ASSERT_TRUE(d.has_value()) << d.error().msg;
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(root() + "/etc/hostdir")));

    // ensureDirIn creates each missing folder of the chain.
    ASSERT_TRUE(r.ensureDirIn("opt/tarvik/bin").has_value());
    EXPECT_TRUE(fs::is_directory(root() + "/opt/tarvik/bin"));
    struct stat st;
    ASSERT_EQ(::stat((root() + "/opt/tarvik").c_str(), &st), 0);
    // umask(022) returns the mask in effect when the folders were made, so the expected mode is
    // 0755 with that mask removed.
    EXPECT_EQ(st.st_mode & 07777, 0755u & ~umask(022));

    // Existing things of the right type are opened as they are.
    ASSERT_TRUE(r.ensure("etc/passwd", false).has_value());
    EXPECT_EQ(readText(r.walk("etc/passwd", false)->fd.get()), "image passwd\n");
}

// chmodIn changes a real folder's mode, sticky bit included, but refuses a link with ELOOP and
// leaves its target alone.
TEST_F(RootFSTest, ChmodInRefusesLinks) {
    fs::create_directories(root() + "/tmp");
    link("/etc/passwd", "pw");
    auto r = open();
    ASSERT_TRUE(r.chmodIn("tmp", 01777).has_value());
    struct stat st;
    ASSERT_EQ(::stat((root() + "/tmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    auto bad = r.chmodIn("pw", 0600);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().err, ELOOP);
    ASSERT_EQ(::stat((root() + "/etc/passwd").c_str(), &st), 0);
    EXPECT_NE(st.st_mode & 07777, 0600u);
}

// Three fake openat2 functions and then the real kernel drive the re-check that every walk and
// ensure runs.
TEST_F(RootFSTest, RecheckOfTheKernel) {
    auto r = open();
    int calls = 0;
    // A kernel without openat2: the first check turns the re-check off and work goes on.
    r.openat2Fn = [&](int, const char*, uint64_t, uint64_t) { ++calls; return -ENOSYS; };
    ASSERT_TRUE(r.walk("etc/passwd", false).has_value());
    EXPECT_TRUE(r.noOpenat2);
    ASSERT_TRUE(r.ensure("etc/new", false).has_value());
    // After ENOSYS turns the re-check off, ensure does not call the function again, so the count
    // stays 1.
    EXPECT_EQ(calls, 1);

    // The kernel keeps answering EAGAIN: 1 + 8 tries, then a refusal.
    auto r2 = open();
    calls = 0;
    r2.openat2Fn = [&](int, const char*, uint64_t, uint64_t) { ++calls; return -EAGAIN; };
    auto e = r2.walk("etc/passwd", false);
    ASSERT_FALSE(e.has_value());
    // Nine calls: the first try plus eight retries on EAGAIN before the walk is refused with that
    // cause.
    EXPECT_EQ(calls, 9);
    EXPECT_EQ(e.error().msg, "kiv root: /etc/passwd: changed while it was opened: resource temporarily unavailable");

    // The kernel's in-root resolution reaches another object than the walk did.
    auto r3 = open();
    // This fake resolves "usr" whatever path it is asked for, so it opens another object than the
    // walk and the mismatch carries no errno.
    r3.openat2Fn = [&](int dir, const char*, uint64_t flags, uint64_t resolve) {
        return openat2Call(dir, "usr", flags, resolve);
    };
    auto s = r3.walk("etc/passwd", false);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().msg, "kiv root: /etc/passwd: changed while it was opened");

    // The real kernel agrees with the walk.
    auto r4 = open();
    ASSERT_TRUE(r4.walk("etc/passwd", false).has_value());
    // With a kernel that has openat2 the re-check stays on.
    EXPECT_FALSE(r4.noOpenat2);
}

// reopen succeeds on the real folder, then fails once a is replaced by a link to b, because the
// resolved names become b.
TEST_F(RootFSTest, ReopenDetectsASwappedTarget) {
    fs::create_directories(root() + "/a");
    fs::create_directories(root() + "/b");
    auto r = open();
    ASSERT_TRUE(r.reopen({"a"}).has_value());
    fs::remove(root() + "/a");
    link("b", "a");
    auto e = r.reopen({"a"});
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().msg, "kiv root: /a: changed while it was mounted");
    EXPECT_EQ(r.reopen({}).error().msg, "not the root itself");
}

// readlinkFD must return the whole link text however long, here about 300 and then 4000 bytes.
TEST_F(RootFSTest, LongLinkTexts) {
    std::string t300 = std::string(296, 'x') + "/../etc/passwd";  // not resolved by readlinkFD
    link(t300, "l300");
    std::string t4000(4000, 'y');
    link(t4000, "l4000");
    auto r = open();
    for (const auto& [name, text] : {std::pair{"l300", t300}, {"l4000", t4000}}) {
        // O_PATH with O_NOFOLLOW opens the link itself, which readlinkFD reads through its
        // descriptor.
        Fd fd(::openat(r.fd(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        auto got = readlinkFD(fd.get());
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, text);
    }
}

TEST_F(RootFSTest, OpenRootFailure) {
    auto r = RootFS::open(root() + "/nothere");
    ASSERT_FALSE(r.has_value());
    // The message joins the "kiv root PATH" prefix from open with the system error of the failed
    // open.
    EXPECT_EQ(r.error().msg, "kiv root " + root() + "/nothere: open " + root() + "/nothere: no such file or directory");
}

// procFD is true where /proc/self/fd exists; turned off, target falls back to the root path joined
// with the names.
TEST_F(RootFSTest, Targets) {
    auto r = open();
    auto o = r.walk("usr/lib", false);
    ASSERT_TRUE(o.has_value());
    EXPECT_TRUE(r.procFD);
    EXPECT_EQ(r.target(o->fd.get(), o->names), "/proc/self/fd/" + std::to_string(o->fd.get()));
    r.procFD = false;
    EXPECT_EQ(r.target(o->fd.get(), o->names), root() + "/usr/lib");
}

// Mounts: in a private mount namespace of this test process; everything mounted is unmounted again.
class RootFSMountTest : public RootFSTest {
protected:
    // Mount tests need root; a new mount namespace with "/" made private keeps every mount here
    // from reaching the host.
    void SetUp() override {
        RootFSTest::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "mount tests need root";
        ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
        ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    }
    void TearDown() override {
        // Mounts are detached newest first, and afterwards nothing may remain mounted under the
        // temporary folder.
        for (auto it = mounted.rbegin(); it != mounted.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
        EXPECT_EQ(mountLine(tmp.path()), "");
    }
    std::vector<std::string> mounted;

    // The last mount at the path, or below it unless exact.
    static std::string mountLine(const std::string& path, bool exact = false) {
        std::ifstream in("/proc/self/mountinfo");
        std::string line;
        std::string last;
        while (std::getline(in, line)) {
            // fields: id parent major:minor root mountpoint options ...
            std::istringstream f(line);
            std::string a, b, c, d, point;
            // The fifth field of a mountinfo line is the mount point.
            f >> a >> b >> c >> d >> point;
            // rfind with position 0 tests whether point starts with path followed by a slash.
            if (point == path || (!exact && point.rfind(path + "/", 0) == 0)) last = line;
        }
        return last;
    }
    // The sixth field holds the mount options; the commas around it let ",ro," match a whole
    // option only.
    static std::string options(const std::string& line) {
        std::istringstream f(line);
        std::string skip, opts;
        for (int i = 0; i < 5; ++i) f >> skip;
        f >> opts;
        return "," + opts + ",";
    }
};

// The source is a tmpfs with nosuid, nodev and noexec and a second tmpfs below it, so the
// read-only bind must keep the flags and cover the submount.
TEST_F(RootFSMountTest, ReadOnlyBindKeepsNosuidNodev) {
    std::string src = tmp.path() + "/src";
    fs::create_directories(src);
    ASSERT_EQ(::mount("tmpfs", src.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755"), 0);
    mounted.push_back(src);
    writeText(src + "/hello", "hi");
    fs::create_directories(src + "/sub");
    ASSERT_EQ(::mount("tmpfs", (src + "/sub").c_str(), "tmpfs", 0, "mode=0755"), 0);
    mounted.push_back(src + "/sub");
    link("/usr/lib", "mnt");  // a link in the image is replaced by the folder, not followed out
    auto r = open();
    // Folder target, read-only and recursive.
    ASSERT_TRUE(r.bindIn(src, "mnt", true, true, true).has_value());
    mounted.push_back(root() + "/mnt");
    std::string line = mountLine(root() + "/mnt", true);
    ASSERT_NE(line, "");
    std::string o = options(line);
    for (const char* want : {",ro,", ",nosuid,", ",nodev,", ",noexec,"})
        EXPECT_NE(o.find(want), std::string::npos) << want << " in " << o;
    EXPECT_TRUE(fs::exists(root() + "/mnt/hello"));
    // usr/lib stays empty: the bind went onto the folder that replaced the link, not through it.
    EXPECT_TRUE(fs::is_empty(root() + "/usr/lib"));
    EXPECT_EQ(::open((root() + "/mnt/new").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644), -1);
    EXPECT_EQ(errno, EROFS);
    // The mount below the source is read-only too.
    EXPECT_EQ(::open((root() + "/mnt/sub/new").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644), -1);
    EXPECT_EQ(errno, EROFS);
    // The write through the bind was refused, so the source's submount got no file.
    EXPECT_FALSE(fs::exists(src + "/sub/new"));

    // A writable file bind, and the same without /proc/self/fd targets.
    writeText(tmp.path() + "/file", "host file");
    // With procFD off, bindAt's mount and read-only remount are named by the root path plus names.
    r.procFD = false;
    ASSERT_TRUE(r.bindIn(tmp.path() + "/file", "etc/hosts", false, false, false).has_value());
    mounted.push_back(root() + "/etc/hosts");
    EXPECT_EQ(readText(r.walk("etc/hosts", false)->fd.get()), "host file");

    // The folder x is made before the mount fails, and the error is prefixed with the target's
    // resolved names.
    auto bad = r.bindIn(tmp.path() + "/none", "x", true, false, false);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().msg, "bind /x: no such file or directory");
}

// mountIn creates dev/shm, which is not special here, and hands the action a /proc/self/fd name of
// the held folder.
TEST_F(RootFSMountTest, MountInGivesTheHeldTarget) {
    auto r = open();
    std::string seen;
    auto m = r.mountIn("dev/shm", true, "", [&](const std::string& t) -> kiv::Result<> {
        seen = t;
        if (::mount("tmpfs", t.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
            return kiv::fail(kiv::errnoText(errno));
        return {};
    });
    ASSERT_TRUE(m.has_value()) << m.error().msg;
    mounted.push_back(root() + "/dev/shm");
    EXPECT_EQ(seen.rfind("/proc/self/fd/", 0), 0u);
    EXPECT_NE(mountLine(root() + "/dev/shm"), "");
}

}  // namespace
}  // namespace kivrun
