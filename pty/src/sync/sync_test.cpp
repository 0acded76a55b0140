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
        bool drop_senders;  // all senders gone before the check
        bool drop_receiver;
        TrySendStatus want_try_send;
        int want_drained;  // values the receiver still gets before "disconnected"
    };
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
        if (c.drop_receiver) rx.reset();
        if (c.drop_senders) {
            tx.reset();
            for (int i = 0; i < c.want_drained; ++i) {
                auto v = rx.recv();
                ASSERT_TRUE(v.has_value());
                EXPECT_EQ(*v, i);
            }
            EXPECT_FALSE(rx.recv().has_value());
            EXPECT_EQ(rx.recv_until(Clock::now() + 1s).error(), RecvError::Disconnected);
            continue;
        }
        int v = 42;
        EXPECT_EQ(tx.try_send(v), c.want_try_send);
        if (c.drop_receiver) {
            EXPECT_FALSE(tx.send(1));
        }
    }
}

TEST(Channel, RecvDeadlineAndBlockingSend) {
    auto [tx, rx] = channel<std::string>(1);
    auto start = Clock::now();
    EXPECT_EQ(rx.recv_until(start + 20ms).error(), RecvError::Timeout);
    EXPECT_GE(Clock::now() - start, 20ms);

    ASSERT_TRUE(tx.send("a"));
    std::atomic<bool> second_sent{false};
    std::thread t([&, tx2 = tx]() mutable {
        second_sent = tx2.send("b");  // blocks until "a" is taken
    });
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(second_sent.load());
    EXPECT_EQ(rx.recv().value(), "a");
    EXPECT_EQ(rx.recv().value(), "b");
    t.join();
    EXPECT_TRUE(second_sent.load());

    // A sender blocked on a full channel fails once the receiver goes away.
    ASSERT_TRUE(tx.send("c"));
    std::thread blocked([tx3 = tx]() mutable { EXPECT_FALSE(tx3.send("d")); });
    std::this_thread::sleep_for(20ms);
    rx.reset();
    blocked.join();
}

TEST(Channel, SelectReadyWakesOnEitherChannel) {
    auto [atx, arx] = channel<int>(4);
    auto [btx, brx] = channel<char>(1);
    EXPECT_EQ(select_ready(arx, brx, Clock::now() + 20ms), Ready::Timeout);

    std::thread t([&] {
        std::this_thread::sleep_for(20ms);
        btx.send('x');
    });
    EXPECT_EQ(select_ready(arx, brx, Clock::now() + 5s), Ready::Second);
    t.join();
    EXPECT_EQ(brx.try_recv().value(), 'x');

    atx.reset();  // every sender gone counts as ready
    EXPECT_EQ(select_ready(arx, brx, Clock::now() + 5s), Ready::First);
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
        std::thread t([tx = std::move(tx)]() mutable { tx.reset(); });
        EXPECT_FALSE(rx.recv().has_value());
        t.join();
    }
    {
        auto [tx, rx] = oneshot<int>();
        rx.reset();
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
    EXPECT_EQ(*m.lock_ignore_poison(), 2);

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
    EXPECT_EQ(info.read().error().what(), "terminal info lock poisoned");
    EXPECT_EQ(info.write().error().what(), "terminal info lock poisoned");
    EXPECT_EQ(*info.read_ignore_poison(), "last state");
}

TEST(NamedThread, NameTruncatedAndPanicContained) {
    std::string seen;
    auto h = spawn_named("vantor-pty-reader-123456789", [&] {
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        seen = buf;
    });
    ASSERT_TRUE(h.has_value());
    EXPECT_TRUE(h->join());
    EXPECT_EQ(seen, "vantor-pty-read");

    auto bad = spawn_named("failing", [] { throw std::runtime_error("boom"); });
    ASSERT_TRUE(bad.has_value());
    EXPECT_FALSE(bad->join());

    auto [tx, rx] = channel<int>(1);
    auto slow = spawn_named("slow", [rx = std::move(rx)]() mutable { rx.recv(); });
    ASSERT_TRUE(slow.has_value());
    EXPECT_FALSE(slow->join_until(Clock::now() + 20ms));
    tx.reset();
    EXPECT_TRUE(slow->join_until(Clock::now() + 5s));
}
