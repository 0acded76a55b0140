// The snapshot gate: orders running commands and tar exports in time; it never refuses anything.
#pragma once

#include <chrono>
#include <mutex>

namespace kivd {

class SnapshotGate {
public:
    // Waits while a snapshot is pending, at most until the timeout; then counts the caller as running.
    // Returns the time spent waiting: zero when the gate was open at once.
    std::chrono::nanoseconds enter(std::chrono::nanoseconds timeout);
    void leave();
    // Marks a snapshot pending and waits for running commands to leave; false when the timeout passed first.
    bool begin(std::chrono::nanoseconds timeout);
    void end();

    int runningNow();

private:
    std::mutex mu;
    int running = 0;
    bool snap = false;
};

extern SnapshotGate gate;

}  // namespace kivd
