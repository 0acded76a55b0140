/*
 * Drives runTerminalActor on its own thread over a real PTY pair with no child. The tests send the
 * commands that PTY threads and clients would send, then read back the events of one observer
 * subscription, the bytes bound for the PTY, and the SharedInfo. Rig owns the channels and the
 * thread. Because the actor handles commands in order, an answered request shows that everything
 * sent before it was handled.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "service/actor.h"

using namespace std::chrono_literals;
using namespace vantor;
using namespace vantor::service;

namespace {

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// An actor on a real (childless) pty, driven by commands the test sends as the PTY threads would.
struct Rig {
    sync::Sender<TerminalCommand> commands;
    sync::Receiver<Bytes> toPty;
    std::shared_ptr<SharedInfo> info;
    std::thread thread;
    Result<void> result;
    AttachReply sub;

    // The default history limit is 2097152 bytes; the PTY, the info and the actor inputs all use
    // 80 columns by 24 rows.
    explicit Rig(uint64_t historyLimit = 2097152) {
        auto pair = openPtyPair(24, 80);
        EXPECT_TRUE(pair);
        auto [ctx, crx] = sync::channel<TerminalCommand>(kCommandChannelCapacity);
        auto [wtx, wrx] = sync::channel<Bytes>(kWriterChannelCapacity);
        auto [stx, srx] = sync::oneshot<std::monostate>();
        commands = std::move(ctx);
        toPty = std::move(wrx);
        protocol::TerminalInfo first;
        first.cols = 80;
        first.rows = 24;
        first.lifecycle = TerminalLifecycle::running();
        info = std::make_shared<SharedInfo>("terminal info", std::move(first));
        // The fields follow ActorInputs' order: writer, start signal, commands, master, info,
        // history limit, id 1, then 80 columns and 24 rows.
        ActorInputs in{std::move(wtx), std::move(stx), std::move(crx), std::move(pair->master), info,
                       historyLimit, 1, 80, 24};
        // The thread captures this, so a Rig must stay where it was built; result is read only
        // after the join.
        thread = std::thread([this, in = std::move(in)]() mutable { result = runTerminalActor(std::move(in)); });
        // Blocks until the actor signals start. Without that signal, the sender is dropped, recv
        // has no value, and the EXPECT fails.
        EXPECT_TRUE(srx.recv().has_value());
        // Attaches as observer "s" from offset 0, so sub.events receives every event that follows.
        sub = std::move(request<AttachReply>([](Reply<AttachReply> r) {
                            return TerminalCommand{TerminalCommand::Attach{"s", 0, protocol::Role::Observer, false, std::move(r)}};
                        }).value());
    }
    // Joins through Shutdown unless a test already joined the thread.
    ~Rig() {
        if (thread.joinable()) stop();
    }
    void stop() {
        commands.send({TerminalCommand::Shutdown{}});
        thread.join();
    }

    template <class T, class Make>
    Result<T> request(Make make) {
        auto [tx, rx] = sync::oneshot<Result<T>>();
        commands.send(make(std::move(tx)));
        auto r = rx.recv();
        // The reply channel closing without an answer becomes an error here instead of a hang.
        if (!r) return fail("dropped response");
        return std::move(*r);
    }
    void send(TerminalCommand c) { commands.send(std::move(c)); }
    // Waits until the actor has handled everything sent so far.
    void sync() {
        (void)request<ReplaySlice>([](Reply<ReplaySlice> r) { return TerminalCommand{TerminalCommand::Replay{0, std::move(r)}}; });
    }
    std::vector<TerminalEvent> events() {
        std::vector<TerminalEvent> out;
        while (auto e = sub.events.tryRecv()) out.push_back(std::move(*e));
        return out;
    }
};

template <class... C>
std::vector<TerminalCommand> list(C... c) {
    // Each command is moved into the vector one by one; a braced initializer list would have to
    // copy them.
    std::vector<TerminalCommand> v;
    (v.push_back(std::move(c)), ...);
    return v;
}

const char* kind(const TerminalEvent& e) {
    // The names are indexed by the variant's alternative index, so their order must match
    // TerminalEvent's alternatives.
    static const char* names[] = {"Output", "Resized", "Exited", "ControllerChanged", "TitleChanged", "Foreground"};
    return names[e.value.index()];
}

std::string kinds(const std::vector<TerminalEvent>& events) {
    std::string out;
    for (const auto& e : events) out += std::string(out.empty() ? "" : " ") + kind(e);
    return out;
}

}  // namespace

TEST(Actor, ExitIsReportedOnceAfterBothEndOfOutputAndChildExit) {
    struct Case {
        const char* name;
        std::vector<TerminalCommand> sent;
        std::string events;  // kinds of the events, in order
        std::optional<uint32_t> exitCode;
        TerminalLifecycle lifecycle;
    };
    auto out = [](const char* s) { return TerminalCommand{TerminalCommand::Output{bytes(s)}}; };
    auto exited = [](ChildExit e) { return TerminalCommand{TerminalCommand::ChildExited{std::move(e)}}; };
    auto eof = [] { return TerminalCommand{TerminalCommand::Eof{}}; };
    std::vector<Case> cases;
    cases.push_back({"exit before eof", list(out("ab"), exited({3u}), eof()), "Output Exited", 3u, TerminalLifecycle::exited(3)});
    cases.push_back({"eof before exit", list(out("ab"), eof(), exited({0u})), "Output Exited", 0u, TerminalLifecycle::exited(0)});
    // A wait failure marks the lifecycle failed and still emits Exited, with no code.
    cases.push_back({"wait failed", list(eof(), exited({std::string("No child processes (os error 10)")})), "Exited",
                     std::nullopt, TerminalLifecycle::failed("No child processes (os error 10)")});
    // Without an Eof the exit is never reported, and the failed lifecycle stays.
    cases.push_back({"read failed: no exit event", list(TerminalCommand{TerminalCommand::ReadFailed{"boom"}}, exited({0u})), "",
                     std::nullopt, TerminalLifecycle::failed("boom")});
    // A failure that arrives after the exit report overrides the exited lifecycle.
    cases.push_back({"write failed after exit", list(eof(), exited({0u}), TerminalCommand{TerminalCommand::WriteFailed{"gone"}}),
                     "Exited", 0u, TerminalLifecycle::failed("gone")});
    // Only the first ChildExited counts: the lifecycle stays exited(1), and the second Eof adds
    // nothing.
    cases.push_back({"second exit ignored", list(eof(), exited({1u}), exited({2u}), eof()), "Exited", 1u, TerminalLifecycle::exited(1)});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        for (auto& cmd : c.sent) rig.send(std::move(cmd));
        rig.sync();
        auto events = rig.events();
        EXPECT_EQ(kinds(events), c.events);
        if (!events.empty() && std::holds_alternative<TerminalEvent::Exited>(events.back().value)) {
            auto& e = std::get<TerminalEvent::Exited>(events.back().value);
            EXPECT_EQ(e.exitCode, c.exitCode);
            // finalOffset equals the history tail once all output is handled.
            EXPECT_EQ(e.finalOffset, rig.info->readIgnorePoison()->outputTail);
        }
        EXPECT_EQ(rig.info->readIgnorePoison()->lifecycle, c.lifecycle);
    }
}

TEST(Actor, OutputBatchesEndAtSizeOrOtherCommand) {
    Rig rig;
    // 100-byte chunks join a batch until it holds 8192 bytes; the Resize behind them comes after every
    // batch's Output.
    for (int i = 0; i < 100; ++i) rig.send({TerminalCommand::Output{Bytes(100, 'a')}});
    auto [tx, rx] = sync::oneshot<Result<void>>();
    // The Resize reply arrives only after every Output before it has been handled.
    rig.send({TerminalCommand::Resize{std::nullopt, 90, 30, std::move(tx)}});
    ASSERT_TRUE(rx.recv().value());
    auto events = rig.events();
    // 10000 bytes need at least two batches, since each stays under 8292 bytes, and the Resized
    // event comes last.
    ASSERT_GE(events.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<TerminalEvent::Resized>(events.back().value));
    uint64_t offset = 0;
    for (size_t i = 0; i + 1 < events.size(); ++i) {
        auto& o = std::get<TerminalEvent::Output>(events[i].value);
        EXPECT_EQ(o.startOffset, offset);
        EXPECT_EQ(o.endOffset, offset + o.data.size());
        EXPECT_LT(o.data.size(), 8192u + 100u);  // a batch stops taking chunks once it holds 8192 bytes
        offset = o.endOffset;
    }
    // 100 chunks of 100 bytes.
    EXPECT_EQ(offset, 10000u);

    // A lone full chunk is processed at once; two chunks far apart are two batches.
    rig.send({TerminalCommand::Output{Bytes(8192, 'b')}});
    rig.sync();
    rig.send({TerminalCommand::Output{Bytes(10, 'c')}});
    std::this_thread::sleep_for(200ms);  // far past the batch window
    rig.send({TerminalCommand::Output{Bytes(10, 'd')}});
    rig.sync();
    events = rig.events();
    ASSERT_EQ(kinds(events), "Output Output Output");
    EXPECT_EQ(std::get<TerminalEvent::Output>(events[0].value).data.size(), 8192u);
    // 10000 + 8192 + 10 + 10 = 18212, the sum of everything sent.
    EXPECT_EQ(std::get<TerminalEvent::Output>(events[2].value).endOffset, 18212u);
    auto info = rig.info->readIgnorePoison()->clone();
    EXPECT_EQ(info.outputTail, 18212u);
    // The size set by the earlier Resize is still stored.
    EXPECT_EQ(info.cols, 90);
}

TEST(Actor, ShutdownClosesSubscriptionsAndWriterChannel) {
    Rig rig;
    // A device status request; the emulator answers ESC [ 0 n, which the actor sends to the PTY
    // writer.
    rig.send({TerminalCommand::Output{bytes("\x1b[5n")}});
    rig.sync();
    EXPECT_EQ(rig.toPty.tryRecv().value(), bytes("\x1b[0n"));  // the emulator's answer
    rig.stop();
    EXPECT_TRUE(rig.result);
    // Only the Output event was broadcast; Shutdown itself emits none.
    EXPECT_EQ(rig.events().size(), 1u);
    EXPECT_EQ(rig.sub.events.recvUntil(sync::Clock::now() + 1s).error(), sync::RecvError::Disconnected);
    EXPECT_EQ(rig.toPty.recvUntil(sync::Clock::now() + 1s).error(), sync::RecvError::Disconnected);
}

TEST(Actor, WriteBackToStoppedWriterEndsTheActor) {
    Rig rig;
    // Dropping the receiving end makes every send to the writer fail.
    rig.toPty.reset();  // the writer thread is gone
    auto [tx, rx] = sync::oneshot<Result<void>>();
    rig.send({TerminalCommand::Write{std::nullopt, bytes("x"), std::move(tx)}});
    // The failed Write only fails its reply; the actor keeps running.
    EXPECT_EQ(rx.recv().value().error().what(), "terminal writer stopped");  // a request only fails
    // The status request forces a write-back, which fails and ends the actor, so the join returns
    // without a Shutdown.
    rig.send({TerminalCommand::Output{bytes("\x1b[5n")}});
    rig.thread.join();
    ASSERT_FALSE(rig.result);
    EXPECT_EQ(rig.result.error().what(), "terminal writer stopped");
}
