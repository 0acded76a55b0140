/*
 * Buffers reads from one descriptor so that a request line and the frames sent behind it come from
 * the same bytes. fill is the only code that reads the descriptor: it waits with poll against the
 * optional deadline, retries on EINTR, and turns failures into errors naming the TCP endpoints.
 * readSome and readSlice draw from the window between r_ and w_ and refill from the buffer's start
 * only when it is empty; readFull loops over readSome.
 */
#include "proto/reader.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace proto {

namespace {

// Gives "host:port" for IPv4 and "[host]:port" for IPv6, with the port in host order; other
// families give "".
std::string addrText(const sockaddr_storage& ss) {
    char host[INET6_ADDRSTRLEN] = "";
    if (ss.ss_family == AF_INET) {
        auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
        inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
    }
    if (ss.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
        inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
    }
    return "";
}

}  // namespace

Reader::Reader(int fd, size_t size) : fd_(fd), cap_(size), buf_(new char[size]) {}

// "read tcp 127.0.0.1:7777->127.0.0.1:40000: <cause>" for TCP sockets, "read: <cause>" otherwise.
Error Reader::readError(int err) const {
    // A passed deadline arrives here as ETIMEDOUT and always reads "i/o timeout".
    std::string cause = err == ETIMEDOUT ? "i/o timeout" : kiv::errnoText(err);
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &ll) == 0 &&
        getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &pl) == 0 &&
        (local.ss_family == AF_INET || local.ss_family == AF_INET6))
        return Error("read tcp " + addrText(local) + "->" + addrText(peer) + ": " + cause, err);
    return Error("read: " + cause, err);
}

Result<size_t> Reader::fill(char* dst, size_t n) {
    for (;;) {
        if (deadline_) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ -
                                                                             std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::unexpected(readError(ETIMEDOUT));
            pollfd p{fd_, POLLIN, 0};
            // duration_cast truncates, so one extra millisecond keeps poll from waking just before
            // the deadline; the cap at 2^30 ms keeps the timeout within int.
            int pr = ::poll(&p, 1, int(std::min<long long>(left.count() + 1, 1 << 30)));
            if (pr < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(readError(errno));
            }
            if (pr == 0) continue;  // re-checks the deadline
        }
        ssize_t got = ::read(fd_, dst, n);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(readError(errno));
        }
        // A zero-byte read is the end of the stream, so a successful result is never 0.
        if (got == 0) return kiv::fail(kEOFText, kiv::ErrorKind::EndOfStream);
        return size_t(got);
    }
}

Result<size_t> Reader::readSome(char* dst, size_t n) {
    if (n == 0) return 0;
    if (r_ == w_) {
        r_ = w_ = 0;
        // A request at least the buffer size reads straight into dst, skipping the copy; this
        // happens only when nothing is buffered, so byte order holds.
        if (n >= cap_) return fill(dst, n);
        auto got = fill(buf_.get(), cap_);
        if (!got) return got;
        w_ = *got;
    }
    // No second read: 10 buffered bytes and n = 100 return 10.
    size_t k = std::min(n, w_ - r_);
    std::memcpy(dst, buf_.get() + r_, k);
    r_ += k;
    return k;
}

Result<> Reader::readFull(char* dst, size_t n) {
    size_t done = 0;
    while (done < n) {
        auto got = readSome(dst + done, n - done);
        if (!got) {
            // EOF after some bytes already landed in dst becomes "unexpected EOF"; before the
            // first byte it stays EOF.
            if (done > 0 && isEOF(got.error())) return kiv::fail(kUnexpectedEOFText, kiv::ErrorKind::UnexpectedEof);
            return std::unexpected(got.error());
        }
        done += *got;
    }
    return {};
}

Result<std::string_view> Reader::readSlice(bool& complete) {
    if (r_ == w_) {
        r_ = w_ = 0;
        auto got = fill(buf_.get(), cap_);
        if (!got) return std::unexpected(got.error());
        w_ = *got;
    }
    const char* start = buf_.get() + r_;
    const void* nl = std::memchr(start, '\n', w_ - r_);
    // The length includes the newline: "ab\ncd" buffered gives "ab\n" with complete true, then
    // "cd" with complete false.
    size_t len = nl ? size_t(static_cast<const char*>(nl) - start) + 1 : w_ - r_;
    complete = nl != nullptr;
    r_ += len;
    return std::string_view(start, len);
}

}  // namespace proto
