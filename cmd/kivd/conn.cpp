/*
 * Writes frames to a client socket, each under the connection's mutex, so frames from concurrent
 * senders do not interleave. fail sends the error text and then an exit frame with code 125 and
 * the time since start; both frames ignore write errors.
 */
#include "cmd/kivd/conn.h"

#include "common/text.h"
#include "proto/exitinfo.h"
#include "proto/frame.h"

namespace kivd {

double msSince(Steady::time_point start) { return kiv::millis(Steady::now() - start); }

kiv::Result<> Conn::frame(uint8_t kind, std::string_view payload) {
    std::lock_guard lock(mu);
    return proto::writeFrame(fd, kind, payload);
}

kiv::Result<> Conn::framePipe(uint8_t kind, int pipeFd, size_t n) {
    std::lock_guard lock(mu);
    return proto::spliceFrame(fd, kind, pipeFd, n);
}

void Conn::exit(int code, const std::string& signal, double ms, double waitedMs) {
    (void)frame(proto::kKindExit, proto::encodeExitInfo({code, signal, ms, waitedMs}));
}

void Conn::fail(Steady::time_point start, const kiv::Error& err) {
    (void)frame(proto::kKindError, err.msg);
    exit(125, "", msSince(start), 0);
}

}  // namespace kivd
