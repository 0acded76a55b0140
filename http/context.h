// The bound of one piece of network work: an optional deadline and a cancel flag shared by
// every copy, so a caller can end work running on another thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "common/error.h"

namespace kiv::http {

class Context {
public:
    using Clock = std::chrono::steady_clock;
    static Context background() { return Context(); }
    static Context withTimeout(Clock::duration d) { Context c; c.deadline_ = Clock::now() + d; return c; }
    void cancel() const { cancelled_->store(true); }
    bool done() const { return cancelled_->load() || (deadline_ && Clock::now() >= *deadline_); }
    // "context canceled" or "context deadline exceeded"; only meaningful once done() is true.
    Error err() const {
        return Error(cancelled_->load() ? "context canceled" : "context deadline exceeded");
    }
    std::optional<Clock::time_point> deadline() const { return deadline_; }
private:
    std::optional<Clock::time_point> deadline_;
    std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace kiv::http
