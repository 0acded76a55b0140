// One daemon's whole life: lock, socket, registration, the accept loop, and the stop sequence that
// shuts every terminal and connection down and removes what the daemon published.
#pragma once

#include <chrono>
#include <filesystem>

#include "error.h"

namespace vantor::daemon {

inline constexpr std::chrono::milliseconds kAcceptPollInterval{10};
inline constexpr std::chrono::seconds kCleanupTimeout{5};
// After an accept that failed for want of descriptors or memory: a pause, and at most one line a
// second on standard error while the shortage lasts.
inline constexpr std::chrono::milliseconds kAcceptRetryPause{50};

// Serves the runtime directory DIR/NAME until the daemon is stopped; the result of removing its
// registration, or the error of a start step or of a broken listener.
Result<> runDaemon(const std::filesystem::path& runtimeDir);

}  // namespace vantor::daemon
