/*
 * Tests walkInRoot, recheckInRoot and statAt against a temporary root filled with links that point
 * out of it, loop, run past the link limit or land on a file. The fixture builds the tree and a
 * path-only descriptor for it, which every test passes as the root. A table test checks either the
 * resolved names or the stop kind, errno and the names where the walk stopped. The other tests
 * cover Create, Keep, noLinks and refused, and a walk under a low descriptor limit.
 */
#include "common/in_root.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace kiv {
namespace {

using Missing = InRootWalk::Missing;

// A root with a file, folders and the links a hostile image would plant.
class InRootTest : public ::testing::Test {
protected:
    kivtest::TempDir tmp{"inroot"};
    std::string root = tmp / "root";
    Fd rootFd;

    void SetUp() override {
        // The empty entry makes the root itself first; mkdir is not recursive, so "/usr" must come
        // before "/usr/lib".
        for (const char* d : {"", "/etc", "/usr", "/usr/lib"}) ASSERT_EQ(::mkdir((root + d).c_str(), 0755), 0) << d;
        std::ofstream(root + "/etc/passwd") << "image\n";
        link("/etc", "abs");                 // absolute: the root's /etc, not the host's
        link("../../../..", "usr/lib/up");   // climbs past the root
        link("/usr/lib", "deep");
        link("deep/../etc", "dd");           // ".." after a link: physical and lexical walks differ
        link("etc/passwd", "tofile");
        link("/proc", "toproc");
        link("l2", "l1");
        link("l1", "l2");
        // c0 -> c1 -> ... -> c40 -> etc: 41 links from c0, 40 from c1.
        for (int i = 0; i <= 40; ++i) link(i == 40 ? "etc" : "c" + std::to_string(i + 1), "c" + std::to_string(i));
        // Opened path-only, like every descriptor walkInRoot keeps.
        rootFd = Fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(rootFd);
    }
    // `text` is what the link points to; `name` is where it is made below the root.
    void link(const std::string& text, const std::string& name) {
        ASSERT_EQ(::symlink(text.c_str(), (root + "/" + name).c_str()), 0) << name;
    }
};

// Worked cases: "c0" follows c0 to c39 (40 links), so c40 is the 41st and stops with ELOOP, while
// "c1" reaches etc in exactly 40. Walked physically, "dd" goes to /usr/lib, ".." steps back to usr
// and "usr/etc" is missing; walked lexically it is cleaned to "etc" first.
TEST_F(InRootTest, Walks) {
    struct Case {
        const char* path;
        bool lexical;
        Missing missing;
        const char* names;                 // resolved names on success
        // Left empty when the case is expected to succeed.
        std::optional<WalkStop> stop = {};  // or where it stops
        int err = 0;
        // The joined names the describe callback was given.
        const char* at = "";
    } cases[] = {
        {"../../etc/passwd", false, Missing::Fail, "etc/passwd"},
        {"abs/passwd", false, Missing::Fail, "etc/passwd"},
        {"usr/lib/up/etc", false, Missing::Fail, "etc"},
        {"usr/lib/up/etc", true, Missing::Fail, "etc"},
        {"c1", false, Missing::Fail, "etc"},
        {"c0", false, Missing::Fail, "", WalkStop::Link, ELOOP, "c40"},
        {"c0/x", true, Missing::Keep, "", WalkStop::Link, ELOOP, "c40"},
        {"l1/x", false, Missing::Fail, "", WalkStop::Link, ELOOP, "l1"},
        {"tofile/x", false, Missing::Fail, "", WalkStop::NotFolder, ENOTDIR, "etc/passwd"},
        {"tofile/x", false, Missing::Create, "", WalkStop::NotFolder, ENOTDIR, "etc/passwd"},
        {"dd", false, Missing::Fail, "", WalkStop::Open, ENOENT, "usr/etc"},
        {"dd", true, Missing::Fail, "etc"},
        {"missing/a", false, Missing::Fail, "", WalkStop::Open, ENOENT, "missing"},
        {"abs/missing/a/../b", false, Missing::Keep, "etc/missing/b"},
    };
    for (const auto& c : cases) {
        InRootWalk how;
        how.lexical = c.lexical;
        how.missing = c.missing;
        std::optional<WalkStop> stop;
        Names at;
        // Records the stop and its names; the returned Error keeps `err`, so the walk's error can
        // be checked against the case's errno.
        how.describe = [&](WalkStop s, const Names& a, int err) {
            stop = s;
            at = a;
            return Error("stopped", err);
        };
        auto w = walkInRoot(rootFd.get(), splitPath(c.path), how);
        // A success case compares only the resolved names.
        if (!c.stop) {
            ASSERT_TRUE(w.has_value()) << c.path << ": " << w.error().msg;
            EXPECT_EQ(joinNames(w->names), c.names) << c.path;
            continue;
        }
        ASSERT_FALSE(w.has_value()) << c.path;
        EXPECT_EQ(stop, c.stop) << c.path;
        EXPECT_EQ(w.error().err, c.err) << c.path;
        EXPECT_EQ(joinNames(at), c.at) << c.path;
    }
}

// "abs/new/sub" goes through the abs link into etc, so the folders are made as etc/new/sub; opened
// is 3 because each made folder is also opened. The recheck then has the kernel resolve the same
// names and must reach the same folder.
TEST_F(InRootTest, CreatesKeepsAndRefuses) {
    InRootWalk create;
    create.missing = Missing::Create;
    auto made = walkInRoot(rootFd.get(), splitPath("abs/new/sub"), create);
    ASSERT_TRUE(made.has_value()) << made.error().msg;
    EXPECT_EQ(joinNames(made->names), "etc/new/sub");
    EXPECT_EQ(statAt(rootFd.get(), "etc/new/sub"), S_IFDIR);
    EXPECT_EQ(made->opened, 3u);
    bool noOpenat2 = false;
    EXPECT_TRUE(recheckInRoot(rootFd.get(), made->fd.get(), made->names, openat2Call, noOpenat2));

    InRootWalk keep;
    keep.missing = Missing::Keep;
    // passwd is a file, so only etc and passwd are opened, the walk records ENOTDIR and keeps x/y
    // as given.
    auto kept = walkInRoot(rootFd.get(), splitPath("etc/passwd/x/y"), keep);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(joinNames(kept->names), "etc/passwd/x/y");
    EXPECT_EQ(kept->opened, 2u);
    EXPECT_EQ(kept->missingErr, ENOTDIR);

    InRootWalk strict;
    strict.noLinks = true;
    strict.refused = [](const std::string& top) { return top == "proc"; };
    // abs is a link, so noLinks stops the walk with ELOOP; the same file by its real path passes
    // because its top name is etc, not proc.
    EXPECT_EQ(walkInRoot(rootFd.get(), splitPath("abs/passwd"), strict).error().err, ELOOP);
    EXPECT_TRUE(walkInRoot(rootFd.get(), splitPath("etc/passwd"), strict).has_value());
    InRootWalk refusing;
    refusing.refused = strict.refused;
    // toproc leads to /proc, whose top name the callback refuses; with no describe set, the text
    // checked is the walk's own.
    auto refused = walkInRoot(rootFd.get(), splitPath("toproc/self"), refusing);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().msg, "refused /proc");
}

TEST_F(InRootTest, DeepPathsHoldFewDescriptors) {
    // A few dozen descriptors must do for a path hundreds of folders deep, also when ".." climbs back.
    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit low = saved;
    // Only the soft limit is lowered, so it can be raised back afterwards.
    low.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::string down, up;
    // 300 "x/" names down, and 300 "../" to climb back to the root.
    for (int i = 0; i < 300; ++i) down += "x/", up += "../";
    InRootWalk create;
    create.missing = Missing::Create;
    auto made = walkInRoot(rootFd.get(), splitPath(down), create);
    auto there = walkInRoot(rootFd.get(), splitPath(down + up + "abs/passwd"), InRootWalk{});
    // Each "../" is three characters, so 150 of them leave the walk 150 folders deep, where
    // another x folder is below.
    auto halfway = walkInRoot(rootFd.get(), splitPath(down + up.substr(0, 3 * 150)), InRootWalk{});
    ::setrlimit(RLIMIT_NOFILE, &saved);
    // Results are checked only after the limit is restored, so a failing ASSERT cannot leave it
    // low.
    ASSERT_TRUE(made.has_value()) << made.error().msg;
    EXPECT_EQ(made->names.size(), 300u);
    ASSERT_TRUE(there.has_value()) << there.error().msg;
    EXPECT_EQ(joinNames(there->names), "etc/passwd");
    ASSERT_TRUE(halfway.has_value()) << halfway.error().msg;
    EXPECT_EQ(halfway->names.size(), 150u);
    EXPECT_EQ(statAt(halfway->fd.get(), "x"), S_IFDIR);
}

}  // namespace
}  // namespace kiv
