// One command in the sandbox: the exec request to kivd, with standard input, signals, output and
// the exit code relayed.
#pragma once

#include <optional>
#include <string>

#include "cmd/kivsh/record.h"
#include "cmd/kivsh/revive.h"
#include "cmd/kivsh/timing.h"
#include "common/fs.h"
#include "proto/request.h"

namespace kivsh {

struct RemoteResult {
    int code = 0;
    Timing timing;  // connect, first byte, daemon and gate wait
    // Set only when kivd's result was never obtained and nothing reached the standard streams.
    std::optional<RemoteError> err;
};

// Opens a TCP connection to host:port ([host]:port for IPv6) within the time-out; every failure is a
// dial error.
kiv::Result<kiv::Fd> dialTCP(const std::string& host, int64_t port, std::chrono::milliseconds timeout);

RemoteResult runRemote(const Record& rec, const proto::Request& req);

// An exit frame's code when it is a whole number from 0 to 255; else a text for the user.
kiv::Result<int> exitCode(std::string_view payload);

}  // namespace kivsh
