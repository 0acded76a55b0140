// Named threads whose bodies never let an exception escape, with joins that can give up at a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "error.h"
#include "sync/channel.h"

namespace vantor::sync {

namespace detail {
struct ThreadEnd {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool panicked = false;
};
void setThreadName(const std::string& name);
void reportPanic(const std::string& name, const char* what);
}  // namespace detail

// Dropping a handle without joining lets the thread run on, detached.
class JoinHandle {
public:
    JoinHandle() = default;
    JoinHandle(JoinHandle&&) noexcept = default;
    JoinHandle& operator=(JoinHandle&& o) noexcept {
        if (this != &o) {
            detach();
            t_ = std::move(o.t_);
            end_ = std::move(o.end_);
        }
        return *this;
    }
    ~JoinHandle() { detach(); }

    bool joinable() const { return t_.joinable(); }

    // Waits for the thread; false when its body failed with an exception.
    bool join();
    // Waits until the deadline; true when the thread has ended (and was joined), false when it still runs.
    bool joinUntil(Clock::time_point deadline);
    void detach() {
        if (t_.joinable()) t_.detach();
    }

private:
    template <class F>
    friend Result<JoinHandle> spawnNamed(std::string name, F&& body);
    std::thread t_;
    std::shared_ptr<detail::ThreadEnd> end_;
};

// Starts `body` on a new thread named `name` (the system keeps 15 bytes). An exception escaping the body
// is reported on standard error and ends only that thread.
template <class F>
Result<JoinHandle> spawnNamed(std::string name, F&& body) {
    JoinHandle h;
    h.end_ = std::make_shared<detail::ThreadEnd>();
    try {
        h.t_ = std::thread([name, end = h.end_, body = std::forward<F>(body)]() mutable {
            detail::setThreadName(name);
            bool panicked = false;
            try {
                body();
            } catch (const std::exception& e) {
                panicked = true;
                detail::reportPanic(name, e.what());
            } catch (...) {
                panicked = true;
                detail::reportPanic(name, "unknown exception");
            }
            {
                std::lock_guard lk(end->m);
                end->done = true;
                end->panicked = panicked;
            }
            end->cv.notify_all();
        });
    } catch (const std::system_error& e) {
        return std::unexpected(numberedOsError(e.code().value()));
    }
    return h;
}

}  // namespace vantor::sync
