/*
 * Opens TCP connections within a time limit and copies one socket's stream into another. dialTCP
 * splits the address, resolves it with getaddrinfo and tries each result in turn through
 * connectOne, all under one shared deadline. connectOne connects nonblocking, waits with poll,
 * reads the outcome from SO_ERROR and returns the socket in blocking mode, which spliceAll then
 * relies on. spliceAll moves data from one socket into a pipe and from the pipe to the other,
 * because splice needs a pipe on one side.
 */
#include "cmd/kivd/net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kivd {

using Steady = std::chrono::steady_clock;

// Splitting at the last colon keeps IPv6 colons in the host: "[::1]:80" gives "::1" and "80", and
// an unbracketed "::1" gives host ":" and port "1". Brackets go only when both ends have them, and
// "host:" yields an empty port.
bool splitHostPort(std::string_view hp, std::string& host, std::string& port) {
    auto colon = hp.rfind(':');
    if (colon == std::string_view::npos) return false;
    std::string_view h = hp.substr(0, colon);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    host.assign(h);
    port.assign(hp.substr(colon + 1));
    return true;
}

namespace {

// Negative time is clamped, so 0 means the deadline has passed; duration_cast truncates, so less
// than 1 ms left also counts as 0.
int remainingMs(Steady::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
    return left > 0 ? int(left) : 0;
}

// Renders an address for error text only; any family other than AF_INET is read as IPv6.
std::string addrText(const sockaddr* sa) {
    char buf[INET6_ADDRSTRLEN] = "";
    if (sa->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
        return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
    }
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(in6->sin6_port));
}

// One connect attempt; the socket is blocking again when it is handed back.
kiv::Result<kiv::Fd> connectOne(const addrinfo* ai, Steady::time_point deadline) {
    // The prefix is built before the socket exists so every failure below names the address it
    // tried.
    std::string where = "dial tcp " + addrText(ai->ai_addr) + ": ";
    // Nonblocking, so connect returns EINPROGRESS and the wait for it can be bounded by poll.
    kiv::Fd fd(::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return kiv::fail(where + "socket: " + kiv::errnoText(errno), errno);
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
        if (errno != EINPROGRESS) return kiv::fail(where + "connect: " + kiv::errnoText(errno), errno);
        for (;;) {
            pollfd p{fd.get(), POLLOUT, 0};
            int left = remainingMs(deadline);
            // With no time left, poll is skipped and r stays 0, which reports a timeout.
            int r = left > 0 ? ::poll(&p, 1, left) : 0;
            // An interrupted poll retries with the remaining time recomputed.
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return kiv::fail(where + "poll: " + kiv::errnoText(errno), errno);
            if (r == 0) return kiv::fail(where + "i/o timeout", ETIMEDOUT);
            break;
        }
        // Writability only means the connect finished; SO_ERROR tells whether it succeeded.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) return kiv::fail(where + "connect: " + kiv::errnoText(err), err);
    }
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace

// The limit covers all resolved addresses together: the deadline is fixed once, before the lookup.
kiv::Result<kiv::Fd> dialTCP(const std::string& hostPort, std::chrono::milliseconds limit) {
    auto deadline = Steady::now() + limit;
    std::string host, port;
    if (!splitHostPort(hostPort, host, port))
        return kiv::fail("dial tcp: address " + hostPort + ": missing port in address");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The port must be numeric; a service name makes the lookup fail.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) {
        // EAI_SYSTEM carries its cause in errno; other codes get getaddrinfo's own text.
        std::string why = rc == EAI_NONAME || rc == EAI_NODATA ? "no such host"
                          : rc == EAI_SYSTEM                   ? kiv::errnoText(errno)
                                                               : ::gai_strerror(rc);
        return kiv::fail("dial tcp: lookup " + host + ": " + why);
    }
    // Frees the address list on every return path below.
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(res, ::freeaddrinfo);
    // Stays "no address" only when the list is empty; otherwise it ends up holding the last
    // attempt's error.
    kiv::Error last("dial tcp " + hostPort + ": no address");
    for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
        // Checked before each attempt so a slow address cannot let the next one start with no
        // time.
        if (remainingMs(deadline) == 0) return kiv::fail("dial tcp " + hostPort + ": i/o timeout", ETIMEDOUT);
        auto fd = connectOne(ai, deadline);
        if (fd) return fd;
        last = fd.error();
    }
    return std::unexpected(last);
}

// Each read of up to 64 KiB from `from` is drained from the pipe into `to` before the next read,
// so the pipe never holds more than one read's worth. The pipe ends close when pr and pw leave
// scope.
kiv::Result<> spliceAll(int from, int to) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return kiv::fail("pipe: " + kiv::errnoText(errno), errno);
    kiv::Fd pr(p[0]), pw(p[1]);
    constexpr size_t chunk = 1 << 16;
    for (;;) {
        ssize_t n = ::splice(from, nullptr, pw.get(), nullptr, chunk, SPLICE_F_MOVE | SPLICE_F_MORE);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return kiv::fail("read: " + kiv::errnoText(errno), errno);
        // A zero-byte read is `from`'s end of stream and counts as success; shutting down `to` is
        // left to the caller.
        if (n == 0) return {};
        size_t left = size_t(n);
        while (left > 0) {
            ssize_t m = ::splice(pr.get(), nullptr, to, nullptr, left, SPLICE_F_MOVE | SPLICE_F_MORE);
            if (m < 0 && errno == EINTR) continue;
            // A splice that moves nothing into `to` is reported as EPIPE.
            if (m <= 0) return kiv::fail("write: " + kiv::errnoText(m < 0 ? errno : EPIPE), m < 0 ? errno : EPIPE);
            left -= size_t(m);
        }
    }
}

// Errors of shutdown are ignored.
void closeWrite(int fd) { ::shutdown(fd, SHUT_WR); }

}  // namespace kivd
