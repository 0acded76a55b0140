/*
 * A small one-thread HTTP/1.1 server on IPv4 that answers each request with whatever a test's
 * handler returns. The constructor binds a kernel-chosen port and starts serve() on a thread;
 * serve accepts one connection at a time, reads only the request head, parses it into a
 * StubRequest, records it under mu_ for requests(), then sends the handler's reply and closes. The
 * destructor sets stop_ and joins; serve rechecks the flag every 50 ms between connections.
 * reply() builds a response with Connection: close, matching the one-request-per-connection loop.
 */
#include "tests/harness/registry_stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace kiv::harness {

// Header names match without regard to case; the first match wins, and an absent header gives the
// same empty string as an empty one.
std::string StubRequest::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    return "";
}

StubServer::StubServer(Handler h, const std::string& host) : handler_(std::move(h)), host_(host) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays 0, so the kernel picks one, read back below with getsockname.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 64) != 0)
        throw std::runtime_error("stub server: bind/listen failed");
    socklen_t l = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
}

StubServer::~StubServer() {
    stop_ = true;
    // Join before closing, so serve never polls a closed descriptor.
    thread_.join();
    close(fd_);
}

std::vector<StubRequest> StubServer::requests() const {
    std::lock_guard lk(mu_);
    return requests_;
}

std::string StubServer::reply(int status, const std::string& body,
                              const std::vector<std::pair<std::string, std::string>>& headers) {
    // Every status gets the reason phrase "Status"; e.g. reply(404, "no") gives "HTTP/1.1 404
    // Status", Content-Length: 2, Connection: close, a blank line and "no".
    std::string r = "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n";
    for (const auto& [k, v] : headers) r += k + ": " + v + "\r\n";
    return r + "\r\n" + body;
}

void StubServer::serve() {
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms timeout lets the loop notice stop_ even with no clients.
        if (poll(&p, 1, 50) <= 0) continue;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::string in;
        char buf[4096];
        // Reads until the blank line ending the head; a body is never read, and after 5 s of
        // silence or at end of stream whatever arrived is parsed.
        while (in.find("\r\n\r\n") == std::string::npos) {
            pollfd q{c, POLLIN, 0};
            if (poll(&q, 1, 5000) <= 0) break;
            ssize_t n = read(c, buf, sizeof buf);
            if (n <= 0) break;
            in.append(buf, n);
        }
        StubRequest req;
        auto lineEnd = in.find("\r\n");
        std::string line = in.substr(0, lineEnd);
        // Splits at the first and last space, e.g. "GET /v2/ HTTP/1.1" gives method GET and target
        // /v2/; a malformed line leaves both empty but the request is still recorded and handled.
        auto sp1 = line.find(' '), sp2 = line.rfind(' ');
        if (sp1 != std::string::npos && sp2 > sp1) {
            req.method = line.substr(0, sp1);
            req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        }
        size_t pos = lineEnd == std::string::npos ? in.size() : lineEnd + 2;
        while (pos < in.size()) {
            auto e = in.find("\r\n", pos);
            // An empty line (e == pos) ends the headers.
            if (e == std::string::npos || e == pos) break;
            std::string h = in.substr(pos, e - pos);
            auto colon = h.find(':');
            if (colon != std::string::npos) {
                std::string v = h.substr(colon + 1);
                while (!v.empty() && v.front() == ' ') v.erase(0, 1);
                req.headers.emplace_back(h.substr(0, colon), v);
            }
            pos = e + 2;
        }
        {
            // Recorded before the handler runs, under the lock, since requests() reads from the
            // test's thread.
            std::lock_guard lk(mu_);
            requests_.push_back(req);
        }
        std::string out = handler_(req);
        size_t off = 0;
        while (off < out.size()) {
            // Loops over partial sends; MSG_NOSIGNAL turns a closed peer into an error return
            // instead of SIGPIPE.
            ssize_t n = send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += n;
        }
        // Shutting down the write side sends end of stream after the whole reply, before the
        // socket is closed.
        shutdown(c, SHUT_WR);
        close(c);
    }
}

}  // namespace kiv::harness
