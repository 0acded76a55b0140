/*
 * Tests how kivd sets up the configured user at boot: passwd, group and shadow lines, the sudoers
 * file and ownership of the home folder. The first test uses a busybox root with a persistent
 * upper layer and boots it twice, so first-boot and restart behaviour can be compared. The second
 * uses the default root and checks the exact file contents kivd writes itself. Results are read on
 * the host through hostPath with the helpers below.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fs.h"
#include "tests/harness/client.h"
#include "tests/harness/sandbox.h"

using namespace kivtest;

namespace {

std::string slurp(const std::string& path) {
    auto r = kiv::readFile(path);
    return r ? *r : "";
}

// Splits on newlines and keeps the lines that start with prefix. A last line without a trailing
// newline is still checked.
std::vector<std::string> linesWith(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        auto nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (line.starts_with(prefix)) out.push_back(line);
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    return out;
}

// Uses lstat so links are not followed. On failure st stays zero-filled, so an st_ino of 0 means
// the file is missing, as checked below.
struct stat statOf(const std::string& path) {
    struct stat st{};
    lstat(path.c_str(), &st);
    return st;
}

// The exact content expected in the user's sudoers file.
const char* kSudoers =
    "tarvik ALL=(ALL) NOPASSWD:ALL\n"
    "Defaults:tarvik !secure_path\n"
    "Defaults:tarvik !requiretty\n"
    "Defaults:tarvik env_keep += \"PATH PYTHONPATH NODE_OPTIONS HOME TARVIK_*\"\n";

}  // namespace

// With useradd in the root: the tools make the entries, kivd adds nothing twice; the home folder is
// handed over on the first boot only; a restart on the same upper layer redoes only the cheap parts.
TEST(KivdUser, PreparesUserWithUseraddAndRestartsOnSameUpper) {
    TempDir persist("kivtest-upper");
    // Written from the host before the first boot, so it is not yet owned by uid 1000.
    writeFile(persist / "upper/home/tarvik/sub/file", "x");  // root-owned, inside the home before first boot

    SandboxOptions opts;
    opts.lower = busyboxRoot(true);
    opts.persist = persist.path();
    opts.env = {{"KIVD_UID", "1000"}, {"KIVD_GID", "1000"}, {"KIVD_HOME", "/home/tarvik"}};
    {
        auto sb = Sandbox::start(opts);
        ASSERT_TRUE(sb) << sb.error().msg;
        auto& s = **sb;
        auto passwd = linesWith(slurp(s.hostPath("/etc/passwd")), "tarvik:");
        ASSERT_EQ(passwd.size(), 1u) << slurp(s.hostPath("/etc/passwd"));
        EXPECT_TRUE(passwd[0].starts_with("tarvik:x:1000:1000:")) << passwd[0];
        EXPECT_TRUE(passwd[0].ends_with(":/home/tarvik:/bin/bash")) << passwd[0];
        EXPECT_EQ(linesWith(slurp(s.hostPath("/etc/group")), "tarvik:"), std::vector<std::string>{"tarvik:x:1000:"});
        EXPECT_EQ(linesWith(slurp(s.hostPath("/etc/shadow")), "tarvik:").size(), 1u);
        EXPECT_EQ(slurp(s.hostPath("/etc/sudoers.d/tarvik")), kSudoers);
        EXPECT_EQ(statOf(s.hostPath("/etc/sudoers.d/tarvik")).st_mode & 07777, 0440u);
        // The whole home tree, including the file that existed before boot, must end up owned by
        // 1000:1000.
        for (const char* p : {"/home/tarvik", "/home/tarvik/sub", "/home/tarvik/sub/file"}) {
            EXPECT_EQ(statOf(s.hostPath(p)).st_uid, 1000u) << p;
            EXPECT_EQ(statOf(s.hostPath(p)).st_gid, 1000u) << p;
        }
        EXPECT_EQ(s.stop(), 0);
    }
    // The inode and nanosecond mtime of this file are compared after the restart, to show it was
    // not rewritten.
    auto marker = statOf(persist / "upper/opt/tarvik/state/baseline.gz");
    ASSERT_NE(marker.st_ino, 0u);
    writeFile(persist / "upper/home/tarvik/later", "y");  // root-owned, made between the starts
    std::filesystem::remove(persist / "upper/etc/sudoers.d/tarvik");
    {
        auto sb = Sandbox::start(opts);
        ASSERT_TRUE(sb) << sb.error().msg;
        auto& s = **sb;
        // A file made between the boots stays owned by root, so the home folder is handed over
        // only once. The removed sudoers file, however, is written again.
        EXPECT_EQ(statOf(s.hostPath("/home/tarvik/later")).st_uid, 0u);
        auto again = statOf(s.hostPath("/opt/tarvik/state/baseline.gz"));
        EXPECT_EQ(again.st_ino, marker.st_ino);
        EXPECT_EQ(again.st_mtim.tv_nsec, marker.st_mtim.tv_nsec);
        EXPECT_EQ(slurp(s.hostPath("/etc/sudoers.d/tarvik")), kSudoers);
        EXPECT_EQ(linesWith(slurp(s.hostPath("/etc/passwd")), "tarvik:").size(), 1u);
        EXPECT_EQ(s.stop(), 0);
    }
}

// Without useradd kivd writes the lines itself; an existing group with the wanted gid gets no new line.
TEST(KivdUser, WritesItsOwnLinesWithoutUseradd) {
    SandboxOptions opts;
    // Gid 0 matches the existing root group, so no group line may be added.
    opts.env = {{"KIVD_UID", "1000"}, {"KIVD_GID", "0"}, {"KIVD_HOME", "/home/t"}};
    auto sb = Sandbox::start(opts);
    ASSERT_TRUE(sb) << sb.error().msg;
    auto& s = **sb;
    // The root line from the lower root, followed by exactly one line for the new user.
    EXPECT_EQ(slurp(s.hostPath("/etc/passwd")), "root:x:0:0:root:/root:/bin/sh\ntarvik:x:1000:0:tarvik:/home/t:/bin/bash\n");
    EXPECT_EQ(slurp(s.hostPath("/etc/group")), "root:x:0:\n");
    EXPECT_EQ(slurp(s.hostPath("/etc/shadow")), "root:*:19000:0:99999:7:::\ntarvik:*:20000:0:99999:7:::\n");
    EXPECT_FALSE(std::filesystem::exists(s.hostPath("/etc/sudoers.d")));
    EXPECT_EQ(statOf(s.hostPath("/home/t")).st_uid, 1000u);

    // A second sandbox user line for the same uid is never added, whatever its name.
    auto fd = s.dial();
    ASSERT_TRUE(fd);
    Client c(std::move(*fd));
    ASSERT_TRUE(c.send(execRequest(s.token(), {"id", "-u"})));
    // stdin is closed right away. The output "1000" shows that exec runs commands as the
    // configured uid.
    ASSERT_TRUE(c.frame(proto::kKindCloseStdin, ""));
    auto rep = c.collect();
    ASSERT_TRUE(rep.exit);
    EXPECT_EQ(rep.out, "1000\n");
    EXPECT_EQ(s.stop(), 0);
}
