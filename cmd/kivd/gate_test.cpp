/*
 * Checks on a local gate that enter and begin wait for each other within their timeouts.
 */
#include "cmd/kivd/gate.h"

#include <gtest/gtest.h>

#include <future>

using namespace std::chrono_literals;
using Clk = std::chrono::steady_clock;

TEST(Gate, EnterWaitsForSnapshotUpToItsTimeout) {
    kivd::SnapshotGate g;
    auto t0 = Clk::now();
    g.enter(10s);  // nothing pending: at once
    EXPECT_LT(Clk::now() - t0, 1s);
    g.leave();

    g.begin(1s);
    t0 = Clk::now();
    g.enter(100ms);  // the snapshot stays: runs after its own timeout
    auto waited = Clk::now() - t0;
    EXPECT_GE(waited, 100ms);
    EXPECT_LT(waited, 2s);
    // The timed-out command counts as running while the snapshot is still pending.
    EXPECT_EQ(g.runningNow(), 1);
    g.leave();

    auto entered = std::async(std::launch::async, [&] {
        auto s = Clk::now();
        g.enter(10s);
        return Clk::now() - s;
    });
    std::this_thread::sleep_for(200ms);
    g.end();
    auto w = entered.get();
    // Checks that enter returned only after end, with the bounds loose enough for thread start and
    // scheduling.
    EXPECT_GE(w, 150ms);
    EXPECT_LT(w, 2s);
    g.leave();
}

TEST(Gate, BeginWaitsForRunningCommands) {
    kivd::SnapshotGate g;
    EXPECT_TRUE(g.begin(1s));
    g.end();

    g.enter(1s);
    auto t0 = Clk::now();
    EXPECT_FALSE(g.begin(150ms));  // the command never leaves
    EXPECT_GE(Clk::now() - t0, 150ms);
    // end is needed even after a failed begin, because snap stays set.
    g.end();

    auto leaver = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(100ms);
        g.leave();
    });
    // begin succeeds once the other thread's leave drops the count to zero, about 100 ms later.
    EXPECT_TRUE(g.begin(10s));
    leaver.get();
    g.end();
}
