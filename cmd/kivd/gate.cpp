#include "cmd/kivd/gate.h"

#include <thread>

namespace kivd {

using namespace std::chrono_literals;
using clock_ = std::chrono::steady_clock;

snapshotGate gate;

std::chrono::nanoseconds snapshotGate::enter(std::chrono::nanoseconds timeout) {
    auto start = clock_::now();
    auto deadline = start + timeout;
    for (bool first = true;; first = false) {
        {
            std::lock_guard lock(mu);
            if (!snap || clock_::now() > deadline) {
                ++running;
                return first ? std::chrono::nanoseconds(0) : clock_::now() - start;
            }
        }
        std::this_thread::sleep_for(5ms);
    }
}

void snapshotGate::leave() {
    std::lock_guard lock(mu);
    --running;
}

bool snapshotGate::begin(std::chrono::nanoseconds timeout) {
    {
        std::lock_guard lock(mu);
        snap = true;
    }
    auto deadline = clock_::now() + timeout;
    for (;;) {
        int n;
        {
            std::lock_guard lock(mu);
            n = running;
        }
        if (n == 0) return true;
        if (clock_::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
}

void snapshotGate::end() {
    std::lock_guard lock(mu);
    snap = false;
}

int snapshotGate::runningNow() {
    std::lock_guard lock(mu);
    return running;
}

}  // namespace kivd
