/*
 * Fakes a server for tests. The constructor binds and listens, then starts a thread running
 * serve(). serve() takes one connection at a time, reads its request line, records the request
 * under mu_ and hands the connection to the test's script. The destructor writes to the stop pipe
 * to wake serve() and joins the thread. requests() returns a copy made under the same lock, so the
 * test thread can call it while serve() runs.
 */
#include "tests/support/kivsh_standin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include "proto/frame.h"

namespace kivsh::testing {

// The write's result is dropped, so a script keeps running after kivsh has hung up.
void StandInConn::frame(uint8_t kind, std::string_view payload) { (void)proto::writeFrame(fd, kind, payload); }

// Frames come from the same reader that read the request line, so bytes it buffered past that line
// are not lost.
bool StandInConn::next(uint8_t& kind, std::string& payload) {
    std::vector<char> buf(64 * 1024);
    auto f = proto::readFrame(reader, buf);
    if (!f) return false;
    kind = f->kind;
    payload.assign(f->payload);
    return true;
}

StandIn::StandIn(Script script, const std::string& host, int port) : script_(std::move(script)) {
    // Any ':' in host selects IPv6, as in "::1".
    bool v6 = host.find(':') != std::string::npos;
    listener_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(uint16_t(port));
        inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(uint16_t(port));
        inet_pton(AF_INET, host.c_str(), &a->sin_addr);
        len = sizeof *a;
    }
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(listener_, 16) != 0)
        throw std::runtime_error("stand-in: cannot listen on " + host);
    // getsockname reports the port actually bound, so a requested port 0 becomes the free port the
    // kernel picked, which port() returns.
    len = sizeof ss;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
               : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    thread_ = std::thread([this] { serve(); });
}

// The stop byte is only seen between connections, so a script still running finishes before join
// returns.
StandIn::~StandIn() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    ::close(listener_);
    ::close(stop_[0]);
    ::close(stop_[1]);
}

std::vector<proto::Request> StandIn::requests() {
    std::lock_guard lock(mu_);
    return requests_;
}

// Connections are served one after another; a second one waits in the listen backlog of 16 until
// the current script and drain are done.
void StandIn::serve() {
    for (;;) {
        pollfd p[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) continue;
        // The stop pipe is checked before accept, so stopping wins even when a connection is
        // pending.
        if (p[1].revents) return;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Every accepted connection is counted, including those whose request line is missing or
        // fails to decode; those get no script and are only drained and closed.
        ++connections_;
        proto::Reader reader(fd);
        auto line = proto::readLine(reader, proto::kMaxRequestLine);
        if (line) {
            auto req = proto::decodeRequest(*line);
            if (req) {
                {
                    std::lock_guard lock(mu_);
                    requests_.push_back(*req);
                }
                StandInConn conn{fd, reader};
                script_(conn, *req);
            }
        }
        // Closing with unread input would reset the connection and drop frames still in flight to
        // kivsh; end the sending side and wait for kivsh to hang up instead.
        ::shutdown(fd, SHUT_WR);
        char sink[4096];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            // The drain ends after 10 seconds without data, at end of stream, or on a read error.
            if (::poll(&p, 1, 10000) <= 0 || ::read(fd, sink, sizeof sink) <= 0) break;
        }
        ::close(fd);
    }
}

// Binding port 0 on loopback picks a free port; closing the socket leaves that port with no
// listener.
int closedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

}  // namespace kivsh::testing
