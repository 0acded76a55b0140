/*
 * Tests the sweep on real folders in a temporary tree. The tree holds a root containing the
 * sweeper's own runtime folder and sibling folders with chosen files, plus a socket folder where
 * each sibling's socket is bound at its derived path. Folders are back-dated past the stale age
 * before each sweep. The tests check which folders and sockets survive and that nothing is
 * reported unless a removal truly fails. One test runs the sweep as an unprivileged user in a
 * child process so that a permission failure is real, and one checks processAlive on live, dead
 * and out-of-range pids.
 */
#include "daemon/stale_runtime_sweep.h"

#include <filesystem>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/in_child.h"
#include "runtime/runtime_dir.h"
#include "service/fd.h"
#include "tests/support/temp_dir.h"

namespace vantor::daemon {
namespace {

namespace fs = std::filesystem;
using service::UniqueFd;
using kivtest::TempDir;

// Sets both access and modification time to `seconds` ago. AT_SYMLINK_NOFOLLOW dates a link itself
// rather than its target.
void age(const fs::path& p, int seconds) {
    timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

void put(const fs::path& p, const std::string& text = "") { std::ofstream(p) << text; }

std::string registrationFor(uint32_t pid) {
    return R"({"instance_id": "a", "pid": )" + std::to_string(pid) + R"(, "protocol": 7, "socket": "/s", "token": "t"})";
}

// The child is reaped before returning, so the pid names no process, unless the system reuses it.
uint32_t deadPid() {
    pid_t pid = ::fork();
    if (pid == 0) _exit(0);
    ::waitpid(pid, nullptr, 0);
    return uint32_t(pid);
}

// Binding creates the socket file at the path. The caller keeps the descriptor, and on a failed
// bind the returned descriptor is empty.
UniqueFd bindSocketAt(const fs::path& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd.reset();
    return fd;
}

struct SweepFixture {
    TempDir tmp;
    fs::path root = tmp / "root";
    fs::path own = root / "own";
    fs::path sockets = tmp / "sockets";
    std::vector<std::string> reports;

    SweepFixture() {
        fs::create_directories(own);
        fs::create_directories(sockets);
    }
    fs::path sibling(const std::string& name, std::initializer_list<std::pair<std::string, std::string>> files) {
        fs::path dir = root / name;
        fs::create_directories(dir);
        for (const auto& [file, text] : files) put(dir / file, text);
        return dir;
    }
    // Derives the path from the canonical folder, as the daemon does, so the socket lands where
    // the sweep looks.
    fs::path socketOf(const fs::path& dir) { return runtime::socketPathForRuntime(sockets, fs::canonical(dir)); }
    void sweep() {
        sweepStaleRuntimes(own, {sockets, [this](const std::string& line) { reports.push_back(line); }});
    }
};

TEST(StaleRuntimeSweep, RemovesOnlyAbandonedDaemonFolders) {
    SweepFixture f;
    struct Case {
        std::string name;
        std::initializer_list<std::pair<std::string, std::string>> files;
        bool removed;
    };
    const uint32_t dead = deadPid();
    const std::string ownPid = std::to_string(::getpid());
    // Only the first two cases are removed. lock-only has a free lock, and dead-pid has no lock
    // but a registration whose process has exited. An extra file, no files, a living pid (the
    // test's own, init, or 0) or an unparsable registration each keep the folder.
    const Case cases[] = {
        {"lock-only", {{"service.lock", ""}}, true},
        {"dead-pid", {{"service.json", registrationFor(dead)}, {"service.1234.tmp", "{"}}, true},
        {"unknown-file", {{"service.lock", ""}, {"notes.txt", ""}}, false},
        {"empty", {}, false},
        {"live-pid", {{"service.json", registrationFor(::getpid())}}, false},
        {"pid-of-init", {{"service.json", registrationFor(1)}}, false},
        {"pid-zero", {{"service.json", registrationFor(0)}}, false},
        {"not-json", {{"service.json", "{"}}, false},
    };
    std::vector<UniqueFd> sockets;
    for (const Case& c : cases) {
        fs::path dir = f.sibling(c.name, c.files);
        sockets.push_back(bindSocketAt(f.socketOf(dir)));
        ASSERT_TRUE(sockets.back().valid());
    }
    // The nested folder "inner" is not a daemon file, so subdir is kept despite its lock.
    fs::create_directories(f.root / "subdir/inner");
    put(f.root / "subdir/service.lock");
    // young is left out of the back-dating below, so it stays under the stale age.
    fs::path young = f.sibling("young", {{"service.lock", ""}});
    put(f.own / "service.lock");
    put(f.root / "plain-file");
    // A link to an abandoned folder elsewhere is not followed.
    TempDir elsewhere;
    put(elsewhere / "service.lock");
    fs::create_directory_symlink(elsewhere.path(), f.root / "link");

    // own is aged as well and is kept only by its identity. The link is aged itself and is kept
    // because fstatat does not follow it.
    for (const auto& entry : fs::directory_iterator(f.root))
        if (entry.path() != young) age(entry.path(), 601);
    age(elsewhere.path(), 3600);

    f.sweep();
    EXPECT_TRUE(f.reports.empty()) << f.reports.front();
    for (const Case& c : cases) {
        EXPECT_EQ(fs::exists(f.root / c.name), !c.removed) << c.name;
        // symlink_status checks the socket entry itself, without following it.
        EXPECT_EQ(fs::exists(fs::symlink_status(runtime::socketPathForRuntime(f.sockets, f.root / c.name))), !c.removed)
            << c.name;
    }
    for (const char* kept : {"subdir", "young", "own", "plain-file", "link"})
        EXPECT_TRUE(fs::exists(fs::symlink_status(f.root / kept))) << kept;
    EXPECT_TRUE(fs::exists(elsewhere / "service.lock"));
    EXPECT_TRUE(fs::exists(f.own / "service.lock"));
}

TEST(StaleRuntimeSweep, LeavesALockedOrForeignFolderAlone) {
    // Four folders check what must survive: one whose lock is held, one owned by another user, one
    // with a lock file owned by another user, and one whose derived socket path holds a link.
    SweepFixture f;
    fs::path locked = f.sibling("locked", {{"service.lock", ""}, {"service.json", registrationFor(deadPid())}});
    UniqueFd holder(::open((locked / "service.lock").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
    fs::path foreign = f.sibling("foreign", {{"service.lock", ""}});
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    fs::path foreignFile = f.sibling("foreign-file", {{"service.lock", ""}});
    ASSERT_EQ(::chown((foreignFile / "service.lock").c_str(), 65534, 65534), 0);
    fs::path socketLink = f.sibling("socket-link", {{"service.lock", ""}});
    const fs::path linkAtSocket = f.socketOf(socketLink);
    fs::create_symlink(f.tmp / "target", linkAtSocket);
    put(f.tmp / "target", "kept");
    // Only socket-link qualifies for removal. The others are kept by the held lock or by the
    // ownership checks.
    for (const fs::path& dir : {locked, foreign, foreignFile, socketLink}) age(dir, 3600);

    f.sweep();
    EXPECT_TRUE(f.reports.empty());
    EXPECT_TRUE(fs::exists(locked / "service.json"));
    EXPECT_TRUE(fs::exists(foreign / "service.lock"));
    EXPECT_TRUE(fs::exists(foreignFile / "service.lock"));
    // Only a socket at the derived path is removed, never what a link there points to.
    EXPECT_FALSE(fs::exists(socketLink));
    EXPECT_TRUE(fs::is_symlink(linkAtSocket));
    EXPECT_TRUE(fs::exists(f.tmp / "target"));
}

TEST(StaleRuntimeSweep, AFileThatCannotBeRemovedIsReportedOnceAndKeepsTheLock) {
    // Runs as a plain user, for whom a folder without write permission really refuses deletions.
    SweepFixture f;
    const uid_t user = 65534;
    fs::path stuck = f.sibling("stuck", {{"service.lock", ""}, {"service.json", registrationFor(deadPid())}});
    fs::path fine = f.sibling("fine", {{"service.lock", ""}});
    ::chmod(f.tmp.path().c_str(), 0711);
    for (const auto& e : fs::recursive_directory_iterator(f.tmp.path()))
        ASSERT_EQ(::lchown(e.path().c_str(), user, user), 0);
    ::chmod(stuck.c_str(), 0500);
    age(stuck, 3600);
    age(fine, 3600);

    std::string out = testing::inChild(
        [&] {
            std::string lines;
            sweepStaleRuntimes(f.own, {f.sockets, [&](const std::string& line) { lines += line + "\n"; }});
            return lines;
        },
        user);
    // The expected output is the one line for stuck, so fine was removed without any report.
    EXPECT_EQ(out, "vantor-pty could not remove stale runtime " + stuck.string() +
                       ": Permission denied (os error 13)\n");
    EXPECT_TRUE(fs::exists(stuck / "service.lock"));
    EXPECT_FALSE(fs::exists(fine));
}

TEST(StaleRuntimeSweep, ProcessAlive) {
    EXPECT_TRUE(processAlive(uint32_t(::getpid())));
    EXPECT_TRUE(processAlive(1));  // another user's process counts too, when not root
    EXPECT_TRUE(processAlive(0));
    EXPECT_FALSE(processAlive(deadPid()));
    // 0x80000000 becomes negative as an int32 and is refused rather than used as a process-group
    // kill.
    EXPECT_FALSE(processAlive(0x80000000u));
}

}  // namespace
}  // namespace vantor::daemon
