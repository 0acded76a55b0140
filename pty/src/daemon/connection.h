// One accepted connection: the token check, then an ordinary request with its one response, the
// owner connection, or a subscription stream of output frames and events.
#pragma once

#include <chrono>

#include "daemon/daemon_state.h"
#include "protocol/request.h"
#include "error.h"
#include "runtime/registration.h"
#include "common/fs.h"

namespace vantor::daemon {

inline constexpr std::chrono::milliseconds kSubscriptionPoll{100};

// Serves the connection until its conversation ends; the connection is closed on return.
Result<> serveConnection(kiv::Fd connection, DaemonShared& shared, const runtime::Registration& registration);

// `own`: the claim and, once it succeeded, the owner loop on the same connection.
Result<> serveOwner(int fd, DaemonShared& shared, const runtime::Registration& registration,
                    const protocol::Request::Own& own);

}  // namespace vantor::daemon
