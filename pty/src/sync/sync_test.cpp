/*
 * Exercises the sync helpers end to end: bounded channels (try-send status, blocking send,
 * deadlines, disconnection and selecting between two receivers), one-shot replies, poisoning
 * locks, and named threads that contain exceptions and can be joined with a deadline. Several
 * tests sleep briefly so another thread can reach a blocked call first, which makes them depend on
 * timing.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "sync/channel.h"
#include "sync/oneshot.h"
#include "sync/poison.h"
#include "sync/thread.h"

using namespace std::chrono_literals;
using namespace vantor::sync;

TEST(Channel, BoundedSendTryRecvAndDisconnect) {
    struct Case {
        const char* name;
        size_t capacity;
        int queued;         // values sent before the check
        bool dropSenders;  // all senders gone before the check
        bool dropReceiver;
        TrySendStatus wantTrySend;
        int wantDrained;  // values the receiver still gets before "disconnected"
    };
    // Example "full": capacity 2 with 2 queued leaves no room, so trySend reports Full; with the
    // receiver dropped the status is Disconnected even though the queue is empty.
    const Case cases[] = {
        {"room left", 2, 1, false, false, TrySendStatus::Ok, -1},
        {"full", 2, 2, false, false, TrySendStatus::Full, -1},
        {"receiver gone", 2, 0, false, true, TrySendStatus::Disconnected, -1},
        {"queued then closed", 4, 3, true, false, TrySendStatus::Ok, 3},
        {"closed empty", 4, 0, true, false, TrySendStatus::Ok, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [tx, rx] = channel<int>(c.capacity);
        for (int i = 0; i < c.queued; ++i) ASSERT_TRUE(tx.send(i));
        if (c.dropReceiver) rx.reset();
        if (c.dropSenders) {
            tx.reset();
            // The values were sent as 0, 1, 2 in order, so each drained value equals its index.
            // This shows queued values outlive the senders and come out first in, first out.
            for (int i = 0; i < c.wantDrained; ++i) {
                auto v = rx.recv();
                ASSERT_TRUE(v.has_value());
                EXPECT_EQ(*v, i);
            }
            EXPECT_FALSE(rx.recv().has_value());
            // With no senders left the deadline is not waited out: the error is Disconnected, not
            // Timeout.
            EXPECT_EQ(rx.recvUntil(Clock::now() + 1s).error(), RecvError::Disconnected);
            continue;
        }
        int v = 42;
        EXPECT_EQ(tx.trySend(v), c.wantTrySend);
        if (c.dropReceiver) {
            // The queue is empty, so send would not block; it fails because no receiver remains.
            EXPECT_FALSE(tx.send(1));
        }
    }
}

TEST(Channel, RecvDeadlineAndBlockingSend) {
    auto [tx, rx] = channel<std::string>(1);
    auto start = Clock::now();
    EXPECT_EQ(rx.recvUntil(start + 20ms).error(), RecvError::Timeout);
    // recvUntil on an empty channel waits out the whole deadline before reporting Timeout.
    EXPECT_GE(Clock::now() - start, 20ms);

    ASSERT_TRUE(tx.send("a"));
    std::atomic<bool> secondSent{false};
    // tx2 is a second sender copied from tx; with the single slot holding "a", its send blocks.
    std::thread t([&, tx2 = tx]() mutable {
        secondSent = tx2.send("b");  // blocks until "a" is taken
    });
    std::this_thread::sleep_for(30ms);
    // After 30ms the copy is still blocked, so secondSent is still false.
    EXPECT_FALSE(secondSent.load());
    EXPECT_EQ(rx.recv().value(), "a");
    EXPECT_EQ(rx.recv().value(), "b");
    t.join();
    EXPECT_TRUE(secondSent.load());

    // A sender blocked on a full channel fails once the receiver goes away.
    ASSERT_TRUE(tx.send("c"));
    // "c" fills the slot, so "d" blocks until rx.reset wakes it with a failure.
    std::thread blocked([tx3 = tx]() mutable { EXPECT_FALSE(tx3.send("d")); });
    std::this_thread::sleep_for(20ms);
    rx.reset();
    blocked.join();
}

TEST(Channel, SelectReadyWakesOnEitherChannel) {
    auto [atx, arx] = channel<int>(4);
    auto [btx, brx] = channel<char>(1);
    EXPECT_EQ(selectReady(arx, brx, Clock::now() + 20ms), Ready::Timeout);

    std::thread t([&] {
        std::this_thread::sleep_for(20ms);
        btx.send('x');
    });
    // The channel is reported by its position: brx is the second argument.
    EXPECT_EQ(selectReady(arx, brx, Clock::now() + 5s), Ready::Second);
    t.join();
    // selectReady only reports readiness; the 'x' is still queued for tryRecv.
    EXPECT_EQ(brx.tryRecv().value(), 'x');

    atx.reset();  // every sender gone counts as ready
    // brx is empty again after tryRecv, so only arx's disconnection makes the call ready.
    EXPECT_EQ(selectReady(arx, brx, Clock::now() + 5s), Ready::First);
}

TEST(Oneshot, ReplyOrDropped) {
    {
        auto [tx, rx] = oneshot<int>();
        std::thread t([tx = std::move(tx)]() mutable { tx.send(7); });
        EXPECT_EQ(rx.recv(), 7);
        t.join();
    }
    {
        auto [tx, rx] = oneshot<int>();
        // The sender is dropped without sending, so recv gives an empty result instead of waiting
        // forever.
        std::thread t([tx = std::move(tx)]() mutable { tx.reset(); });
        EXPECT_FALSE(rx.recv().has_value());
        t.join();
    }
    {
        auto [tx, rx] = oneshot<int>();
        rx.reset();
        // send reports false when the receiver is already gone.
        EXPECT_FALSE(tx.send(1));
    }
}

TEST(PoisonLock, FailingHolderPoisons) {
    PoisonMutex<int> m("terminal join", 1);
    try {
        auto g = m.lock();
        ASSERT_TRUE(g.has_value());
        **g = 2;
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    auto again = m.lock();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().what(), "terminal join lock poisoned");
    // lockIgnorePoison still gives the value written before the failure.
    EXPECT_EQ(*m.lockIgnorePoison(), 2);

    PoisonRwLock<std::string> info("terminal info", "first");
    try {  // a failing reader does not poison
        auto r = info.read();
        throw std::runtime_error("reader failed");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(info.read().has_value());
    try {
        auto w = info.write();
        **w = "last state";
        throw std::runtime_error("writer failed");
    } catch (const std::runtime_error&) {
    }
    // A poisoned reader-writer lock refuses readers as well as writers.
    EXPECT_EQ(info.read().error().what(), "terminal info lock poisoned");
    EXPECT_EQ(info.write().error().what(), "terminal info lock poisoned");
    EXPECT_EQ(*info.readIgnorePoison(), "last state");
}

TEST(NamedThread, NameTruncatedAndPanicContained) {
    std::string seen;
    // setThreadName keeps only the first 15 bytes of this 27-byte name.
    auto h = spawnNamed("vantor-pty-reader-123456789", [&] {
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        seen = buf;
    });
    ASSERT_TRUE(h.has_value());
    EXPECT_TRUE(h->join());
    EXPECT_EQ(seen, "vantor-pty-read");

    auto bad = spawnNamed("failing", [] { throw std::runtime_error("boom"); });
    ASSERT_TRUE(bad.has_value());
    // The exception is caught inside the thread and reported on standard error; only join's result
    // shows it.
    EXPECT_FALSE(bad->join());

    auto [tx, rx] = channel<int>(1);
    auto slow = spawnNamed("slow", [rx = std::move(rx)]() mutable { rx.recv(); });
    ASSERT_TRUE(slow.has_value());
    // The body is blocked in recv, so the 20ms deadline passes and the thread is left running.
    EXPECT_FALSE(slow->joinUntil(Clock::now() + 20ms));
    // Dropping the only sender disconnects the channel, so recv returns and the body ends.
    tx.reset();
    EXPECT_TRUE(slow->joinUntil(Clock::now() + 5s));
}
