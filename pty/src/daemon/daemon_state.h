// What the daemon's main thread shares with every connection thread.
#pragma once

#include <atomic>

#include "ownership/ownership.h"
#include "service/registry.h"
#include "sync/poison.h"

namespace vantor::daemon {

struct DaemonShared {
    explicit DaemonShared(ownership::Ownership start) : ownership("ownership", std::move(start)) {}

    service::TerminalRegistry registry;
    std::atomic<bool> stopping{false};  // set once, never cleared
    sync::PoisonMutex<ownership::Ownership> ownership;
};

}  // namespace vantor::daemon
