#include "sync/thread.h"

#include <pthread.h>

namespace vantor::sync {

namespace detail {
void setThreadName(const std::string& name) {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}
void reportPanic(const std::string& name, const char* what) {
    std::fprintf(stderr, "thread '%s' panicked: %s\n", name.c_str(), what);
}
}  // namespace detail

bool JoinHandle::join() {
    if (!t_.joinable()) return true;
    t_.join();
    return !end_->panicked;
}

bool JoinHandle::joinUntil(Clock::time_point deadline) {
    if (!t_.joinable()) return true;
    {
        std::unique_lock lk(end_->m);
        if (!end_->cv.wait_until(lk, deadline, [&] { return end_->done; })) return false;
    }
    t_.join();  // the body has finished; only the thread's own exit is left
    return true;
}

}  // namespace vantor::sync
