#include "cmd/kivd/conn.h"

#include "common/text.h"
#include "proto/exitinfo.h"
#include "proto/frame.h"

namespace kivd {

double msSince(steady::time_point start) { return kiv::millis(steady::now() - start); }

kiv::Result<> conn::frame(uint8_t kind, std::string_view payload) {
    std::lock_guard lock(mu);
    return proto::WriteFrame(fd, kind, payload);
}

kiv::Result<> conn::framePipe(uint8_t kind, int pipeFd, size_t n) {
    std::lock_guard lock(mu);
    return proto::spliceFrame(fd, kind, pipeFd, n);
}

void conn::exit(int code, const std::string& signal, double ms, double waitedMs) {
    (void)frame(proto::KindExit, proto::encodeExitInfo({code, signal, ms, waitedMs}));
}

void conn::fail(steady::time_point start, const kiv::Error& err) {
    (void)frame(proto::KindError, err.msg);
    exit(125, "", msSince(start), 0);
}

}  // namespace kivd
