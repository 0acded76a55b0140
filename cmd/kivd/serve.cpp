#include "cmd/kivd/serve.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "cmd/kivd/conn.h"
#include "cmd/kivd/changes.h"
#include "cmd/kivd/exec.h"
#include "cmd/kivd/files.h"
#include "cmd/kivd/gate.h"
#include "cmd/kivd/tar_export.h"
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
    auto deadline = Steady::now() + 1s;
    char buf[16384];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, int(left));
        if (r <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
    }
    ::close(fd);
}

void sendData(Conn& c, Steady::time_point start, std::string_view body) {
    (void)c.frame(proto::kKindData, body);
    c.exit(0, "", msSince(start), 0);
}

void sendJSON(Conn& c, Steady::time_point start, const nlohmann::json& reply) { sendData(c, start, kiv::jsonText(reply)); }

constexpr int kTarSendLimitSec = 15;

// The snapshot is taken whether or not running commands left in time; the notice says when not.
void exportTar(Conn& c, Steady::time_point start, const Config& cfg, const std::vector<std::string>& paths) {
    bool clear = gate.begin(3s);
    // Commands wait while the export runs: a client that stops reading must not hold them for good.
    timeval limit{kTarSendLimitSec, 0}, none{0, 0};
    ::setsockopt(c.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    auto r = writeTar(c, paths, cfg.uid, cfg.gid);
    gate.end();
    ::setsockopt(c.fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
    if (!clear) (void)c.frame(proto::kKindStderr, "busy: a command was running during the snapshot\n");
    if (r) c.exit(0, "", msSince(start), 0);
    else c.fail(start, r.error());
}

}  // namespace

void serve(int fd, Config cfg) {
    auto start = Steady::now();
    Conn c(fd);
    c.r.setDeadline(Steady::now() + 10s);
    auto req = proto::readRequest(c.r, cfg.token);
    c.r.setDeadline(std::nullopt);
    if (!req) {
        c.fail(start, req.error());
        closeGracefully(fd);
        return;
    }
    const std::string& op = req->op;
    if (op == "exec") {
        runExec(c, start, cfg, *req);
    } else if (op == "ping") {
        sendJSON(c, start,
                 {{"home", cfg.home}, {"pid", ::getpid()}, {"root", cfg.root}, {"shell", cfg.shell},
                  {"uid", cfg.uid}, {"version", version}});
    } else if (op == "stat") {
        sendData(c, start, statReply(req->paths));
    } else if (op == "walk") {
        sendData(c, start, walkReply(req->paths, req->wait));
    } else if (op == "changes") {
        auto body = changes(req->paths, req->env);
        if (body) sendData(c, start, *body);
        else c.fail(start, body.error());
    } else if (op == "tar") {
        exportTar(c, start, cfg, req->paths);
    } else if (op == "ports") {
        (void)c.frame(proto::kKindData, proto::encodeListeners(listeners()));
        c.exit(0, "", msSince(start), 0);
    } else if (op == "connect") {
        connectPort(c, start, *req);
    } else {
        c.fail(start, "unknown op " + kiv::quote(op));
    }
    closeGracefully(fd);
}

}  // namespace kivd
