/*
 * Implements the snapshot gate as a running count and a pending flag under one mutex, which enter
 * and begin each poll every 5 ms.
 */
#include "cmd/kivd/gate.h"

#include <thread>

namespace kivd {

using namespace std::chrono_literals;
using Clock_ = std::chrono::steady_clock;

SnapshotGate gate;

std::chrono::nanoseconds SnapshotGate::enter(std::chrono::nanoseconds timeout) {
    auto start = Clock_::now();
    auto deadline = start + timeout;
    // Returns zero only when the first check passes. A caller let in by its deadline is counted as
    // running even while the snapshot is still pending.
    for (bool first = true;; first = false) {
        {
            std::lock_guard lock(mu);
            if (!snap || Clock_::now() > deadline) {
                ++running;
                return first ? std::chrono::nanoseconds(0) : Clock_::now() - start;
            }
        }
        std::this_thread::sleep_for(5ms);
    }
}

void SnapshotGate::leave() {
    std::lock_guard lock(mu);
    --running;
}

bool SnapshotGate::begin(std::chrono::nanoseconds timeout) {
    {
        std::lock_guard lock(mu);
        // Set before the count is polled, so new commands wait while the running ones leave.
        snap = true;
    }
    auto deadline = Clock_::now() + timeout;
    for (;;) {
        int n;
        {
            std::lock_guard lock(mu);
            n = running;
        }
        if (n == 0) return true;
        // On timeout snap stays set, so end must still be called.
        if (Clock_::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
}

void SnapshotGate::end() {
    std::lock_guard lock(mu);
    snap = false;
}

int SnapshotGate::runningNow() {
    std::lock_guard lock(mu);
    return running;
}

}  // namespace kivd
