/*
 * Exercises the runtime path helpers: the root chosen from the environment, name checking, the
 * socket folder and socket path, the ownership checks on runtime directories, random ids, cleanup
 * of socket and lock files, and constant-time comparison. Tests that change the environment run
 * their body through inChild, so the test process keeps its own variables. File system tests work
 * inside a TempDir. The ASSERTs on chown mean those tests fail, rather than skip, when the process
 * may not give files to another uid.
 */
#include "runtime/runtime_dir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>

#include "service/fd.h"
#include "tests/support/in_child.h"
#include "tests/support/temp_dir.h"

namespace vantor::runtime {
namespace {

namespace fs = std::filesystem;
using testing::inChild;
using kivtest::TempDir;

TEST(RuntimeRoot, ChoosesBaseByEnvironment) {
    struct Case {
        RootEnvironment env;
        const char* root;
    };
    // An empty optional stands for a variable that is not set, as opposed to one set to "".
    const std::optional<std::string> none;
    const Case cases[] = {
        {{"/xdg", "/home/u", none, "/t"}, "/xdg/vantor/pty"},
        {{"/", "/home/u", none, none}, "/vantor/pty"},
        {{"state", "/home/u", none, none}, "/home/u/.local/state/vantor/pty"},
        {{"", "/home/u", none, none}, "/home/u/.local/state/vantor/pty"},
        {{none, "", "/pw", "/t"}, "/pw/.local/state/vantor/pty"},
        {{none, none, "/pw/", none}, "/pw/.local/state/vantor/pty"},
        {{none, "", none, "/scratch"}, "/scratch/vantor/pty"},
        {{none, "", none, "/scratch/"}, "/scratch/vantor/pty"},
        {{none, "", none, "rel"}, "rel/vantor/pty"},
        {{none, "", none, ""}, "vantor/pty"},
        {{none, none, none, none}, "/tmp/vantor/pty"},
    };
    for (const Case& c : cases) EXPECT_EQ(runtimeRootFor(c.env), fs::path(c.root)) << c.root;
}

TEST(RuntimeRoot, ProcessEnvironmentWithoutHome) {
    const passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    auto emptyHome = [] {
        ::unsetenv("XDG_STATE_HOME");
        ::setenv("HOME", "", 1);
        ::setenv("TMPDIR", "", 1);
        // defaultRuntimeRoot reads the environment at each call, so calling it before and after
        // unsetenv yields the empty-TMPDIR and unset-TMPDIR results in one child.
        std::string emptyTmpdir = defaultRuntimeRoot().string();
        ::unsetenv("TMPDIR");
        return emptyTmpdir + "|" + defaultRuntimeRoot().string();
    };
    // With HOME empty, both TMPDIR variants expect the password entry's home, so TMPDIR is never
    // reached while that entry exists.
    const std::string viaPasswd = std::string(pw->pw_dir) + "/.local/state/vantor/pty";
    EXPECT_EQ(inChild(emptyHome), viaPasswd + "|" + viaPasswd);

    // Searches upward from 61000 for a uid with no password entry. The expected strings for that
    // child show the fallback to TMPDIR: empty gives the relative root, unset gives /tmp.
    uid_t unknown = 61000;
    while (::getpwuid(unknown)) ++unknown;
    EXPECT_EQ(inChild(emptyHome, unknown), "vantor/pty|/tmp/vantor/pty");
}

TEST(RuntimeName, RefusesAllButPlainNames) {
    // "..." counts as a plain name; only the exact "." and ".." are refused among dot names.
    for (const char* ok : {"...", "a.b", "A-1_x", "default"}) {
        auto dir = namedRuntimeDir(fs::path("/r"), ok);
        ASSERT_TRUE(dir) << ok;
        EXPECT_EQ(*dir, fs::path("/r") / ok);
    }
    // Each refused name is paired with how the error quotes it: wrapped in double quotes, with an
    // inner quote and a newline escaped.
    const std::pair<std::string, std::string> refused[] = {
        {"", "\"\""},           {".", "\".\""},       {"..", "\"..\""},     {"a/b", "\"a/b\""},
        {"a b", "\"a b\""},     {"é", "\"é\""},       {"a\"b", "\"a\\\"b\""}, {"a\nb", "\"a\\nb\""},
    };
    for (const auto& [name, shown] : refused) {
        auto dir = namedRuntimeDir(fs::path("/r"), name);
        ASSERT_FALSE(dir) << name;
        EXPECT_EQ(dir.error().alternate(), "invalid runtime name " + shown + "; use letters, digits, '.', '_', or '-'");
    }
    // A relative DIR stays relative, and no DIR means defaultRuntimeRoot.
    EXPECT_EQ(*namedRuntimeDir(fs::path("rel"), "x"), fs::path("rel/x"));
    EXPECT_EQ(*namedRuntimeDir(std::nullopt, "x"), defaultRuntimeRoot() / "x");
}

// Runs a shell command and returns everything it wrote to stdout. It returns an empty string when
// popen fails, which makes the size ASSERT below fail.
std::string shellOutput(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
}

TEST(SocketPath, IsTheHashPrefixOfTheCanonicalPath) {
    for (const char* dir : {"/home/u/.local/state/vantor/pty/default", "/tmp/a b/ü"}) {
        // printf %s adds no newline, so the hash covers exactly the path bytes, including the
        // space and the non-ASCII letter. cut -c1-32 keeps 32 hex digits, which is 16 bytes; the
        // trailing newline makes 33 characters, which pop_back removes.
        std::string expected = shellOutput(std::string("printf %s '") + dir + "' | sha256sum | cut -c1-32");
        ASSERT_EQ(expected.size(), 33u);
        expected.pop_back();
        // socketPathForRuntime only joins strings here: the socket folder does not need to exist.
        EXPECT_EQ(socketPathForRuntime("/tmp/vantor-pty-7", dir), fs::path("/tmp/vantor-pty-7/" + expected + ".sock"));
    }
    EXPECT_EQ(socketDirPath(), fs::path("/tmp/vantor-pty-" + std::to_string(::geteuid())));
}

TEST(SocketDir, IsCreatedPrivateAndRefusedWhenNotOurs) {
    TempDir tmp;
    const fs::path fresh = tmp / "a/b/sockets";
    // With umask 0, any mode other than 0700 would show through, so the check proves the code
    // itself asks for 0700 on every created level.
    const mode_t old = ::umask(0);
    auto made = prepareSocketDir(fresh);
    ::umask(old);
    ASSERT_TRUE(made) << made.error().alternate();
    for (const fs::path& p : {fs::path(tmp / "a"), fs::path(tmp / "a/b"), fresh}) {
        struct stat st{};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
    }

    ::chmod(fresh.c_str(), 0777);
    // An existing folder of ours that is too open is accepted and tightened back to 0700.
    ASSERT_TRUE(prepareSocketDir(fresh));
    struct stat st{};
    ::stat(fresh.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    const fs::path link = tmp / "link";
    fs::create_directory_symlink(fresh, link);
    // A symlink is refused even though it points at a valid folder, and the error names the link
    // path.
    auto linked = prepareSocketDir(link);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().alternate(), "PTY socket directory is not a real directory: " + link.string());

    const fs::path foreign = tmp / "foreign";
    fs::create_directory(foreign);
    // The foreign folder belongs to uid 65534, so the error reports that uid beside the effective
    // uid.
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    auto refused = prepareSocketDir(foreign);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().alternate(), "PTY socket directory " + foreign.string() +
                                               " is owned by uid 65534, expected " + std::to_string(::geteuid()));
}

TEST(RuntimeDirOwnership, RefusesForeignOrOpenFolders) {
    TempDir tmp;
    const fs::path root = tmp / "root";
    const fs::path dir = root / "name";
    ASSERT_TRUE(createPrivateDirs(dir));
    EXPECT_TRUE(checkRuntimeDirOwnership(dir));

    ::chmod(root.c_str(), 0770);
    auto open = checkRuntimeDirOwnership(dir);
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error().alternate(), "PTY runtime directory " + root.string() + " is writable by other users (mode 0770)");
    ::chmod(root.c_str(), 0700);

    // The runtime directory itself is foreign while its parent is fine again.
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    auto foreign = checkRuntimeDirOwnership(dir);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().alternate(), "PTY runtime directory " + dir.string() + " is owned by uid 65534, expected " +
                                               std::to_string(::geteuid()));

    // A missing directory surfaces the OS error ENOENT instead of a message text.
    auto missing = checkRuntimeDirOwnership(root / "none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().os_error(), ENOENT);
}

TEST(RuntimeDirOwnership, PrepareMakesThePrivateFolderOrRefuses) {
    TempDir tmp;
    const fs::path dir = tmp / "root/name";
    // prepareRuntimeDir creates the missing levels. A second call on a folder opened to 0777 still
    // succeeds and restores 0700.
    ASSERT_TRUE(prepareRuntimeDir(dir));
    ::chmod(dir.c_str(), 0777);
    ASSERT_TRUE(prepareRuntimeDir(dir));
    struct stat st{};
    ::stat(dir.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // A root under a shared folder that another user made first.
    const fs::path planted = tmp / "planted";
    fs::create_directories(planted / "name");
    ::chmod(planted.c_str(), 01777);
    ASSERT_EQ(::chown((planted / "name").c_str(), 65534, 65534), 0);
    auto refused = prepareRuntimeDir(planted / "name");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().alternate(), "PTY runtime directory " + planted.string() +
                                               " is writable by other users (mode 1777)");
    ::chmod(planted.c_str(), 0700);
    // With the parent fixed, the foreign owner of the name folder is the next refusal.
    EXPECT_EQ(prepareRuntimeDir(planted / "name").error().alternate(),
              "PTY runtime directory " + (planted / "name").string() + " is owned by uid 65534, expected " +
                  std::to_string(::geteuid()));
    ::stat((planted / "name").c_str(), &st);
    // The refused folder keeps the mode create_directories gave it: prepareRuntimeDir does not
    // chmod a folder that is not ours.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// With 128 random bits, 64 draws colliding is practically impossible, so requiring 64 distinct ids
// checks that the bits vary.
TEST(RandomHexId, Is32LowercaseHexDigitsAndVaries) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        std::string id = randomHexId();
        ASSERT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 64u);
}

// Returns an invalid descriptor when bind fails. snprintf cuts the path to fit sun_path rather
// than overflowing it.
service::UniqueFd bindSocket(const fs::path& path) {
    service::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd.reset();
    return fd;
}

TEST(SocketFile, IsRemovedOnlyWhileItIsTheOneRecorded) {
    TempDir tmp;
    const fs::path path = tmp / "s.sock";
    auto first = bindSocket(path);
    ASSERT_TRUE(first.valid());
    auto identity = socketIdentity(path);
    ASSERT_TRUE(identity);

    ::unlink(path.c_str());
    auto second = bindSocket(path);
    ASSERT_TRUE(second.valid());
    removeSocketFile(*identity);
    // symlink_status checks the directory entry itself. The new socket survives because it is not
    // the recorded one.
    EXPECT_TRUE(fs::exists(fs::symlink_status(path)));

    auto own = socketIdentity(path);
    ASSERT_TRUE(own);
    removeSocketFile(*own);
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    removeSocketFile(*own);  // repeating it is harmless

    // Once the file is gone, socketIdentity reports the stat failure as ENOENT.
    EXPECT_EQ(socketIdentity(path).error().os_error(), ENOENT);
}

TEST(RemoveLockAndDir, KeepsAFolderThatHoldsOtherFiles) {
    TempDir tmp;
    const fs::path dir = tmp / "rt";
    fs::create_directory(dir);
    std::ofstream(dir / "service.lock").put('x');
    std::ofstream(dir / "service.1.tmp").put('x');
    // The lock is removed even though the folder stays because another file is still in it.
    removeLockAndDir(dir);
    EXPECT_FALSE(fs::exists(dir / "service.lock"));
    EXPECT_TRUE(fs::exists(dir / "service.1.tmp"));

    fs::remove(dir / "service.1.tmp");
    std::ofstream(dir / "service.lock").put('x');
    removeLockAndDir(dir);
    EXPECT_FALSE(fs::exists(dir));
    // A second call on a folder that no longer exists must not fail or throw.
    removeLockAndDir(dir);
}

TEST(ConstantTimeEqual, ComparesLengthAndBytes) {
    EXPECT_TRUE(constantTimeEqual("abc", "abc"));
    EXPECT_TRUE(constantTimeEqual("", ""));
    EXPECT_FALSE(constantTimeEqual("abc", "abd"));
    // Different lengths compare unequal, even when one text is a prefix of the other.
    EXPECT_FALSE(constantTimeEqual("abc", "abcd"));
    EXPECT_FALSE(constantTimeEqual("", "a"));
}

}  // namespace
}  // namespace vantor::runtime
