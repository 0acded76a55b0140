// Small file helpers shared by the sandbox programs.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "common/error.h"

namespace kiv {

// Owns one file descriptor; closes it on destruction.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept { reset(o.release()); return *this; }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { int f = fd_; fd_ = -1; return f; }
    void reset(int fd = -1);
private:
    int fd_ = -1;
};

// Writes data to path + ".tmp" and renames it over path. A stale ".tmp" is unlinked first and
// the new one is created exclusively without following links, so a planted link is never written through.
Result<> writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Writes data to path (created or truncated, never through a link) and sets its mode.
Result<> writeFile(const std::string& path, std::string_view data, mode_t mode);

// Reads a whole file.
Result<std::string> readFile(const std::string& path);

// Reads a file that others may have planted: never through a link, never blocking on a FIFO, only a
// regular file, and at most `limit` bytes (a larger one is an error).
Result<std::string> readRegularFile(const std::string& path, size_t limit);

// Writes every byte, retrying short writes and EINTR. A write that takes nothing fails with errno 0.
Result<> writeAll(int fd, std::string_view data);

// The same through send with MSG_NOSIGNAL, so a vanished peer is an error (EPIPE), not a signal.
Result<> sendAll(int fd, std::string_view data);

}  // namespace kiv
