#include "cmd/kivd/serve.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "cmd/kivd/conn.h"
#include "cmd/kivd/exec.h"
#include "cmd/kivd/ports.h"
#include "common/text.h"
#include "proto/frame.h"
#include "proto/request.h"

namespace kivd {

using namespace std::chrono_literals;

namespace {

// Ends the stream after the last frame and reads what the client still sends for a short while, so
// unread input does not turn the close into a reset that could cost the client our last frames.
void closeGracefully(int fd) {
    ::shutdown(fd, SHUT_WR);
    auto deadline = steady::now() + 1s;
    char buf[16384];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, int(left));
        if (r <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
    }
    ::close(fd);
}

void sendJSON(conn& c, steady::time_point start, const nlohmann::json& reply) {
    (void)c.frame(proto::KindData, kiv::jsonText(reply));
    c.exit(0, "", msSince(start), 0);
}

}  // namespace

void serve(int fd, config cfg) {
    auto start = steady::now();
    conn c(fd);
    c.r.setDeadline(steady::now() + 10s);
    auto req = proto::ReadRequest(c.r, cfg.token);
    c.r.setDeadline(std::nullopt);
    if (!req) {
        c.fail(start, req.error());
        closeGracefully(fd);
        return;
    }
    const std::string& op = req->Op;
    if (op == "exec") {
        runExec(c, start, cfg, *req);
    } else if (op == "ping") {
        sendJSON(c, start,
                 {{"home", cfg.home}, {"pid", ::getpid()}, {"root", cfg.root}, {"shell", cfg.shell},
                  {"uid", cfg.uid}, {"version", Version}});
    } else if (op == "ports") {
        (void)c.frame(proto::KindData, proto::encodeListeners(listeners()));
        c.exit(0, "", msSince(start), 0);
    } else if (op == "connect") {
        connectPort(c, start, *req);
    } else if (op == "stat" || op == "walk" || op == "changes" || op == "tar") {
        c.fail(start, "op " + kiv::quote(op) + " is not available in this build");
    } else {
        c.fail(start, "unknown op " + kiv::quote(op));
    }
    closeGracefully(fd);
}

}  // namespace kivd
