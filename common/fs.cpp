/*
 * File and descriptor helpers built on raw system calls. Fd closes the one descriptor it owns.
 * putAll repeats a write-like call until every byte is taken, and writeAll and sendAll drive it
 * with write and with send. writeFileAtomic writes a sibling ".tmp" file and renames it over the
 * target, writeFile writes in place, readRegularFile reads with a size cap and refuses anything
 * but a regular file, and readFile reads to end of file. Every failure comes back as a Result
 * error that carries errno.
 */
#include "common/fs.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kiv {

void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

namespace {

// Hands `data` to `put` until all of it is taken. A call that takes nothing is an error: trying
// again would spin.
template <class Put>
Result<> putAll(std::string_view data, Put put) {
    while (!data.empty()) {
        ssize_t n = put(data);
        if (n < 0) {
            // The call was interrupted by a signal before it wrote anything, so the same bytes are
            // offered again.
            if (errno == EINTR) continue;
            return fail("write: " + errnoText(errno), errno);
        }
        if (n == 0) return fail("write: wrote nothing");
        // After a short write only the bytes not yet taken are handed to the next call.
        data.remove_prefix(size_t(n));
    }
    return {};
}

}  // namespace

Result<> writeAll(int fd, std::string_view data) {
    return putAll(data, [fd](std::string_view d) { return ::write(fd, d.data(), d.size()); });
}

Result<> sendAll(int fd, std::string_view data) {
    return putAll(data, [fd](std::string_view d) { return ::send(fd, d.data(), d.size(), MSG_NOSIGNAL); });
}

Result<> writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
    std::string tmp = path + ".tmp";
    // ENOENT is the normal case here, because usually no stale ".tmp" file is left.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return failOS("remove", tmp);
    // O_EXCL together with O_NOFOLLOW makes the open fail if anything, a link included, appears at
    // the ".tmp" name between the unlink and the open.
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return failOS("open", tmp);
    // The open mode is reduced by the umask, so fchmod sets the exact mode.
    if (::fchmod(fd.get(), mode) != 0) return failOS("chmod", tmp);
    if (auto r = writeAll(fd.get(), data); !r) {
        ::unlink(tmp.c_str());
        return fail("write " + tmp, r.error());
    }
    // release() hands the descriptor over first so the Fd destructor does not close it a second
    // time; a failing close is reported because it can expose a failed write.
    if (::close(fd.release()) != 0) {
        ::unlink(tmp.c_str());
        return failOS("close", tmp);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        // errno is saved because the unlink that follows may overwrite it.
        int e = errno;
        ::unlink(tmp.c_str());
        return failOS("rename", tmp, e);
    }
    return {};
}

Result<std::string> readRegularFile(const std::string& path, size_t limit) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the fstat check
    // then rejects the FIFO.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return failOS("open", path);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return failOS("stat", path);
    if (!S_ISREG(st.st_mode)) return fail(path + " is not a regular file");
    std::string out;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failOS("read", path);
        if (n == 0) return out;
        // The limit is checked before the chunk is appended. For example, with a limit of 20000, a
        // first read of 16384 bytes passes, but a second read of 4000 bytes gives 20384 and fails.
        if (out.size() + size_t(n) > limit) return fail(path + " is larger than " + std::to_string(limit) + " bytes");
        out.append(buf, size_t(n));
    }
}

Result<> writeFile(const std::string& path, std::string_view data, mode_t mode) {
    // O_TRUNC rewrites the file in place, so a reader can see it partly written; writeFileAtomic
    // avoids that.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return failOS("open", path);
    if (::fchmod(fd.get(), mode) != 0) return failOS("chmod", path);
    if (auto r = writeAll(fd.get(), data); !r) return fail("write " + path, r.error());
    if (::close(fd.release()) != 0) return failOS("close", path);
    return {};
}

Result<std::string> readFile(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return failOS("open", path);
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failOS("read", path);
        }
        // A read that returns 0 means end of file, so the whole content has been read.
        if (n == 0) break;
        out.append(buf, size_t(n));
    }
    return out;
}

}  // namespace kiv
