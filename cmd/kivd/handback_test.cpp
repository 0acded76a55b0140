/*
 * Checks handBack: after a call with uid 1000, paths under the directories named by a
 * KIVD_CHOWN_DIRS line of the env file belong to 1000, except a file of another user, a symlink's
 * target and a directory named by an indented line. A second call with uid 0 leaves a newly
 * written file with owner 0.
 */
#include "cmd/kivd/handback.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "tests/harness/testroot.h"

namespace {

// lstat reports a link's own owner rather than its target's; if it fails, the zeroed stat makes
// this return 0.
uid_t ownerOf(const std::string& p) {
    struct stat st{};
    lstat(p.c_str(), &st);
    return st.st_uid;
}

}  // namespace

TEST(HandBack, GivesRootFilesUnderChownDirsBack) {
    kivtest::TempDir dir("kivtest-handback");
    kivtest::TempDir outside("kivtest-outside");
    kivtest::writeFile(dir / "proj/a/file", "x");
    kivtest::writeFile(dir / "proj/other", "x");
    ASSERT_EQ(chown((dir / "proj/other").c_str(), 2000, 2000), 0);
    kivtest::writeFile(outside / "secret", "x");
    ASSERT_EQ(symlink(outside.path().c_str(), (dir / "proj/link").c_str()), 0);
    kivtest::writeFile(dir / "skipped/file", "x");
    // The counted variable line has a leading space and a trailing " ::" after the path, and proj
    // is still expected to be handed back.
    kivtest::writeFile(dir / "env", "X=1\n KIVD_CHOWN_DIRS=" + dir / "skipped" + "\nKIVD_CHOWN_DIRS= " + dir / "proj" + " ::\n");

    kivd::Config cfg;
    cfg.uid = 1000;
    cfg.gid = 1000;
    cfg.envFile = dir / "env";
    kivd::handBack(cfg);

    EXPECT_EQ(ownerOf(dir / "proj"), 1000u);
    EXPECT_EQ(ownerOf(dir / "proj/a"), 1000u);
    EXPECT_EQ(ownerOf(dir / "proj/a/file"), 1000u);
    EXPECT_EQ(ownerOf(dir / "proj/other"), 2000u);   // another user's file stays
    EXPECT_EQ(ownerOf(dir / "proj/link"), 1000u);    // the link itself
    EXPECT_EQ(ownerOf(outside / "secret"), 0u);      // never what it points to
    EXPECT_EQ(ownerOf(outside.path()), 0u);
    EXPECT_EQ(ownerOf(dir / "skipped/file"), 0u);    // an indented line is not the variable

    kivtest::writeFile(dir / "proj/new", "x");
    cfg.uid = 0;
    kivd::handBack(cfg);
    EXPECT_EQ(ownerOf(dir / "proj/new"), 0u);
}
