/*
 * A test client of kivd's protocol over one connection. Writes (send, sendRaw, frame) share a
 * mutex so frames from several threads never interleave; reads go through next and are unlocked,
 * so one thread reads. collect reads frames into a Reply until the exit frame or a read error.
 */
#include "tests/harness/client.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "tests/harness/sandbox.h"

namespace kivtest {

kiv::Result<> Client::send(const proto::Request& req) {
    std::lock_guard lock(mu_);
    return proto::writeRequest(fd_.get(), req);
}

kiv::Result<> Client::sendRaw(std::string_view bytes) {
    std::lock_guard lock(mu_);
    return proto::writeFull(fd_.get(), bytes);
}

kiv::Result<> Client::frame(uint8_t kind, std::string_view payload) {
    std::lock_guard lock(mu_);
    return proto::writeFrame(fd_.get(), kind, payload);
}

kiv::Result<proto::Frame> Client::next() { return proto::readFrame(r_, buf_); }

Reply Client::collect(const std::function<void(const proto::Frame&)>& onFrame) {
    Reply rep;
    for (;;) {
        auto f = next();
        if (!f) {
            rep.readError = f.error().msg;
            return rep;
        }
        if (onFrame) onFrame(*f);
        // Every frame is recorded before its kind is handled; kinds not listed are recorded and
        // otherwise ignored.
        rep.frames.emplace_back(f->kind, f->payload.size());
        switch (f->kind) {
            case proto::kKindStdout: rep.out += f->payload; break;
            case proto::kKindStderr: rep.err += f->payload; break;
            case proto::kKindData: rep.data += f->payload; break;
            case proto::kKindError: rep.errors.emplace_back(f->payload); break;
            case proto::kKindExit: {
                auto e = proto::decodeExitInfo(f->payload);
                // A bad exit payload is reported as readError, and collecting still ends here.
                if (e) rep.exit = *e;
                else rep.readError = e.error().msg;
                return rep;
            }
        }
    }
}

proto::Request execRequest(const std::string& token, std::vector<std::string> argv) {
    proto::Request req;
    req.token = token;
    req.op = "exec";
    req.argv = std::move(argv);
    return req;
}

proto::Request opRequest(const std::string& token, const std::string& op, int64_t port) {
    proto::Request req;
    req.token = token;
    req.op = op;
    req.port = port;
    return req;
}

Reply requestTo(const Sandbox& sb, const proto::Request& req) {
    auto fd = sb.dial();
    EXPECT_TRUE(fd) << fd.error().msg;
    // A failed dial marks the test failed and returns an empty Reply.
    if (!fd) return {};
    Client c(std::move(*fd));
    EXPECT_TRUE(c.send(req));
    return c.collect();
}

}  // namespace kivtest
