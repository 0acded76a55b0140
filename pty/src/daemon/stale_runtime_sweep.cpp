/*
 * Finds runtime directories beside the daemon's own whose daemon is gone, and deletes them
 * together with their socket files. The parent is opened and refused unless it belongs to this
 * user and is not group- or world-writable. It is then listed, and checkCandidate judges each
 * entry. Anything that is not a stale directory of this user holding only regular daemon files is
 * kept. So is a directory whose lock is held or whose registered process still lives. Failures are
 * reported per entry, and the pass goes on.
 */
#include "daemon/stale_runtime_sweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <span>
#include <vector>

#include "ghostty/utf8.h"
#include "runtime/runtime_dir.h"
#include "common/fs.h"

namespace vantor::daemon {

namespace fs = std::filesystem;
using kiv::Fd;

namespace {

// A registration is a few hundred bytes; anything far larger is not one.
constexpr size_t kMaxRegistrationBytes = 1 << 20;

enum class Verdict { Keep, Removed };

// Entry names are raw bytes. They are made valid UTF-8 before being matched or reported.
std::string lossy(std::string_view bytes) {
    return ghostty::utf8Lossy(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Reads a folder's entry names through its descriptor (the descriptor stays open).
Result<std::vector<std::string>> listNames(int dirFd) {
    // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate keeps
    // the caller's descriptor open. The duplicate shares the read position, hence the rewinddir.
    int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return failNumberedOs();
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        int err = errno;
        ::close(copy);
        return failNumberedOs(err);
    }
    ::rewinddir(dir);
    std::vector<std::string> names;
    for (;;) {
        // A null return from readdir means either the end or an error, and only errno tells them
        // apart, so errno is cleared before each call.
        errno = 0;
        dirent* e = ::readdir(dir);
        if (!e) break;
        std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    int err = errno;
    ::closedir(dir);
    if (err) return failNumberedOs(err);
    return names;
}

// The length check keeps the prefix and suffix from sharing a dot, so "service.tmp" does not count
// while "service.1234.tmp" does.
bool isDaemonFile(std::string_view name) {
    return name == "service.lock" || name == "service.json" ||
           (name.size() >= 12 && name.starts_with("service.") && name.ends_with(".tmp"));
}

// A candidate's registration, when it is a readable file of sane size.
std::optional<runtime::Registration> readCandidateRegistration(int candFd) {
    // O_NOFOLLOW refuses a link in place of the file, and O_NONBLOCK keeps a FIFO planted there
    // from blocking the open.
    Fd fd(::openat(candFd, "service.json", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string bytes;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        bytes.append(buf, size_t(n));
        // Reading stops as soon as the data passes the cap, so an oversized file is never loaded
        // whole.
        if (bytes.size() > kMaxRegistrationBytes) return std::nullopt;
    }
    return parseRegistration(bytes);
}

// Resolves the path the kernel records for the open descriptor, through /proc/self/fd.
Result<fs::path> canonicalOf(int fd) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    std::vector<char> buf(4096);
    ssize_t n = ::readlink(link, buf.data(), buf.size());
    if (n < 0) return failNumberedOs();
    // readlink does not add a NUL and truncates silently, so a result that fills the buffer is
    // treated as too long.
    if (size_t(n) >= buf.size()) return failNumberedOs(ENAMETOOLONG);
    return fs::path(std::string(buf.data(), size_t(n)));
}

// Removes the candidate's socket only if the entry at the derived path is a socket of this user,
// checked without following links. A missing socket folder or missing entry counts as success.
Result<> removeCandidateSocket(int candFd, const fs::path& socketDir) {
    auto canonical = canonicalOf(candFd);
    if (!canonical) return std::unexpected(canonical.error());
    fs::path socket = runtime::socketPathForRuntime(socketDir, *canonical);
    Fd dirFd(::open(socketDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dirFd) return {};  // no socket folder: nothing exists at the path
    const std::string name = socket.filename().native();
    struct stat st{};
    if (::fstatat(dirFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
    if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) return {};
    if (::unlinkat(dirFd.get(), name.c_str(), 0) != 0) return failNumberedOs();
    return {};
}

// Keep is the answer for anything not clearly abandoned. An error means a system call failed,
// possibly after some files were already removed.
Result<Verdict> checkCandidate(int rootFd, const std::string& name, const struct stat& own, bool haveOwn,
                               const fs::path& socketDir) {
    const time_t now = ::time(nullptr);
    struct stat st{};
    if (::fstatat(rootFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failNumberedOs();
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return Verdict::Keep;
    if (haveOwn && st.st_dev == own.st_dev && st.st_ino == own.st_ino) return Verdict::Keep;
    // A directory modified less than kStaleRuntimeAge ago, or dated in the future, is kept. For
    // example, one modified 601 s ago passes this check, and one modified 599 s ago is kept.
    if (st.st_mtime > now || now - st.st_mtime < kStaleRuntimeAge.count()) return Verdict::Keep;

    // The folder is reopened without following links and compared by device and inode with what
    // fstatat saw, so every later step acts on that same folder.
    Fd candFd(::openat(rootFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!candFd) return failNumberedOs();
    struct stat opened{};
    if (::fstat(candFd.get(), &opened) != 0) return failNumberedOs();
    if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) return Verdict::Keep;  // replaced meanwhile

    auto names = listNames(candFd.get());
    if (!names) return std::unexpected(names.error());
    for (const std::string& entry : *names) {
        // One unknown entry keeps the whole folder. An empty folder passes this loop but is kept
        // below, since it has neither a lock nor a readable registration.
        if (!isDaemonFile(lossy(entry))) return Verdict::Keep;
        struct stat est{};
        if (::fstatat(candFd.get(), entry.c_str(), &est, AT_SYMLINK_NOFOLLOW) != 0) return failNumberedOs();
        if (!S_ISREG(est.st_mode) || est.st_uid != geteuid()) return Verdict::Keep;
    }

    Fd lock(::openat(candFd.get(), "service.lock", O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (lock) {
        // A lock that can be taken means no daemon holds it. This descriptor keeps the lock for
        // the rest of the removal.
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return Verdict::Keep;
    } else if (errno == ENOENT) {
        auto reg = readCandidateRegistration(candFd.get());
        if (!reg || processAlive(reg->pid)) return Verdict::Keep;
    } else {
        return failNumberedOs();
    }

    if (auto s = removeCandidateSocket(candFd.get(), socketDir); !s) return std::unexpected(s.error());
    // service.lock is moved to the end so it is unlinked last. If an earlier unlink fails, the
    // lock file remains.
    std::stable_partition(names->begin(), names->end(), [](const std::string& n) { return n != "service.lock"; });
    for (const std::string& entry : *names) {
        if (::unlinkat(candFd.get(), entry.c_str(), 0) != 0) return failNumberedOs();
    }
    // rmdir fails if anything was added since the listing, and that is returned as an error.
    if (::unlinkat(rootFd, name.c_str(), AT_REMOVEDIR) != 0) return failNumberedOs();
    return Verdict::Removed;
}

}  // namespace

std::optional<runtime::Registration> parseRegistration(std::string_view bytes) {
    auto reg = runtime::parseRegistrationText(bytes);
    if (!reg) return std::nullopt;
    return std::move(*reg);
}

bool processAlive(uint32_t pid) {
    auto signedPid = static_cast<int32_t>(pid);
    // A pid above INT32_MAX would become negative, and kill would treat it as a process group, so
    // it is refused. EPERM means the process exists but belongs to another user. Pid 0 signals the
    // caller's own process group, so it counts as alive.
    if (signedPid < 0) return false;
    return ::kill(signedPid, 0) == 0 || errno == EPERM;
}

void sweepStaleRuntimes(const fs::path& runtimeDir, const SweepOptions& options) {
    const fs::path root = runtimeDir.parent_path();
    // A runtime directory without a parent has nothing beside it to sweep.
    if (root.empty()) return;
    Fd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!rootFd) return;
    // The start checked the root; a root swapped since then for one of another user is not swept.
    struct stat RootSt{};
    if (::fstat(rootFd.get(), &RootSt) != 0 || RootSt.st_uid != geteuid() || (RootSt.st_mode & (S_IWGRP | S_IWOTH)))
        return;
    struct stat own{};
    // The daemon's own folder is recognised by device and inode. If it can't be stat'ed, no folder
    // is skipped as its own.
    const bool haveOwn = ::stat(runtimeDir.c_str(), &own) == 0;

    auto names = listNames(rootFd.get());
    if (!names) return;
    for (const std::string& name : *names) {
        auto verdict = checkCandidate(rootFd.get(), name, own, haveOwn, options.socketDir);
        // Removed and Keep both go on silently. Only an error is reported, with one line for that
        // entry.
        if (verdict) continue;
        options.report("vantor-pty could not remove stale runtime " + lossy((root / name).native()) + ": " +
                       verdict.error().what());
    }
}

void staleRuntimeSweepThread(fs::path runtimeDir) {
    sweepStaleRuntimes(runtimeDir, {runtime::socketDirPath(), [](const std::string& line) {
                                        std::string out = line + "\n";
                                        (void)!::write(STDERR_FILENO, out.data(), out.size());
                                    }});
}

}  // namespace vantor::daemon
