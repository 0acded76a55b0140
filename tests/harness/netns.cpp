/*
 * Network helpers for tests: running a function inside another process's network namespace,
 * listening on and dialling IPv4 or IPv6 literal addresses, learning a socket's local port, and
 * reading or sending with simple limits. Reads set a 10-second receive timeout so a silent peer
 * cannot hang a test. Address parsing accepts numeric addresses only; no names are resolved.
 */
#include "tests/harness/netns.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace kivtest {

kiv::Result<> inNetworkOf(pid_t pid, const std::function<void()>& fn) {
    kiv::Result<> out;
    // setns runs in a new thread so only that thread changes namespace; join waits for fn to
    // finish, and out is set before join returns. When setns fails, fn is not run.
    std::thread([&] {
        std::string path = "/proc/" + std::to_string(pid) + "/ns/net";
        kiv::Fd ns(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!ns || ::setns(ns.get(), CLONE_NEWNET) != 0) {
            out = kiv::failOS("setns", path);
            return;
        }
        fn();
    }).join();
    return out;
}

namespace {

bool address(const std::string& addr, int port, sockaddr_storage& ss, socklen_t& len) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    ss = {};
    // IPv4 is tried first, then IPv6; any other text fails.
    if (::inet_pton(AF_INET, addr.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(uint16_t(port));
        len = sizeof *v4;
        return true;
    }
    if (::inet_pton(AF_INET6, addr.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(uint16_t(port));
        len = sizeof *v6;
        return true;
    }
    return false;
}

}  // namespace

kiv::Result<kiv::Fd> listenOn(const std::string& addr, int port) {
    sockaddr_storage ss;
    socklen_t len;
    if (!address(addr, port, ss, len)) return kiv::fail("bad address " + addr);
    kiv::Fd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // IPV6_V6ONLY keeps an IPv6 listener from also taking IPv4 connections.
    if (ss.ss_family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd.get(), 64) != 0)
        return kiv::failOS("listen", addr + ":" + std::to_string(port));
    return fd;
}

kiv::Result<kiv::Fd> dialTo(const std::string& addr, int port) {
    sockaddr_storage ss;
    socklen_t len;
    if (!address(addr, port, ss, len)) return kiv::fail("bad address " + addr);
    kiv::Fd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0)
        return kiv::failOS("dial", addr + ":" + std::to_string(port));
    return fd;
}

// The local port from getsockname, for example the one the kernel picked after listening on port
// 0.
int portOf(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

namespace {

void readTimeout(int fd) {
    // A ten-second receive timeout: a blocked recv then fails and ends the read loops.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace

std::string readAll(int fd, size_t limit) {
    readTimeout(fd);
    std::string out;
    char buf[65536];
    // The limit is checked before each recv, so the result may pass it by up to one buffer of 64
    // KiB.
    while (out.size() < limit) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, size_t(n));
    }
    return out;
}

std::string readHead(int fd) {
    readTimeout(fd);
    std::string out;
    char c;
    // One byte at a time so nothing past the blank line ending the head is consumed; it also stops
    // at 1 MiB, end of stream or timeout.
    while (!out.ends_with("\r\n\r\n") && out.size() < (1 << 20)) {
        ssize_t n = ::recv(fd, &c, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out += c;
    }
    return out;
}

bool sendText(int fd, std::string_view s) {
    while (!s.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
        ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        s.remove_prefix(size_t(n));
    }
    return true;
}

}  // namespace kivtest
