/*
 * Drives Attachments through a helper that calls claimControl and then addSubscriber, and reads
 * ControllerChanged events from the receiving ends. The cases cover takeover, promotion by
 * controllerGeneration, replacement under a reused id, dropping an observer whose queue is full,
 * detach guarded by serial, and a long chain of dead controllers handled in one broadcast.
 */
#include <gtest/gtest.h>

#include "service/attachments.h"

using namespace vantor;
using namespace vantor::service;
using protocol::Role;

namespace {

struct Sub {
    sync::Receiver<TerminalEvent> events;
    uint64_t serial = 0;
};

// checkClaim is not called separately, because claimControl runs it itself; every call here is
// expected to succeed.
Sub attach(Attachments& a, const std::string& id, Role role, bool takeover = false) {
    auto claimed = a.claimControl(id, role, takeover);
    EXPECT_TRUE(claimed) << claimed.error().what();
    auto reply = a.addSubscriber(id, role, ReplaySlice{});
    return Sub{std::move(reply.events), reply.serial};
}

// The controller named by the next queued ControllerChanged event, with its generation.
std::pair<std::optional<std::string>, uint64_t> nextChange(Sub& s) {
    for (;;) {
        auto e = s.events.tryRecv();
        // Returns a marker id with generation 0 when the queue runs dry, so an expected change
        // compares unequal.
        if (!e) return {"<none queued>", 0};
        // Events of other kinds are skipped.
        if (auto* c = std::get_if<TerminalEvent::ControllerChanged>(&e->value)) return {c->attachmentId, c->generation};
    }
}

}  // namespace

TEST(Attachments, ControlTakeoverAndPromotion) {
    Attachments a;
    EXPECT_TRUE(a.checkWrite(std::nullopt));  // nobody controls: anyone may write
    auto first = attach(a, "A", Role::Controller);
    // Claiming an uncontrolled terminal bumps the generation from 0 to 1.
    EXPECT_EQ(nextChange(first), std::make_pair(std::optional<std::string>("A"), uint64_t{1}));
    EXPECT_EQ(a.checkWrite(std::nullopt).error().what(), "terminal input requires the active controller attachment");
    EXPECT_EQ(a.checkWrite("B").error().what(), "attachment B is not the terminal controller");

    // Refused without takeover, and the refusal leaves the generation at 1.
    EXPECT_EQ(a.claimControl("B", Role::Controller, false).error().what(), "terminal already has controller A");
    EXPECT_EQ(a.generation(), 1u);
    auto second = attach(a, "B", Role::Controller, true);
    EXPECT_EQ(a.generation(), 2u);
    // first already consumed A's change, so B's is next in its queue.
    EXPECT_EQ(nextChange(first), std::make_pair(std::optional<std::string>("B"), uint64_t{2}));
    EXPECT_EQ(nextChange(second), std::make_pair(std::optional<std::string>("B"), uint64_t{2}));

    auto watcher = attach(a, "C", Role::Observer);
    // A was demoted with stamp 1 and C has 0, so promotion picks A and the generation goes to 3.
    a.detach("B", second.serial);  // control returns to the most recent earlier controller
    EXPECT_EQ(a.controller(), "A");
    EXPECT_EQ(a.generation(), 3u);
    EXPECT_EQ(nextChange(watcher), std::make_pair(std::optional<std::string>("A"), uint64_t{3}));
    EXPECT_EQ(nextChange(first), std::make_pair(std::optional<std::string>("A"), uint64_t{3}));

    EXPECT_EQ(a.inputStep("Z").error().what(), "attachment Z is not subscribed");
    // C is subscribed, so it becomes controller at generation 4 and A is demoted.
    ASSERT_TRUE(a.inputStep("C"));  // an observer's input takes control
    EXPECT_EQ(a.controller(), "C");
    EXPECT_EQ(nextChange(first), std::make_pair(std::optional<std::string>("C"), uint64_t{4}));

    a.detach("A", first.serial);
    // Detaching the last controller still bumps the generation, to 5, but promotion finds no one.
    a.detach("C", watcher.serial);  // no subscriber left to promote
    EXPECT_EQ(a.controller(), std::nullopt);
    EXPECT_TRUE(a.checkWrite(std::nullopt));
}

TEST(Attachments, SameIdReplacesAndUndrainedObserverIsDropped) {
    Attachments a;
    auto oldSub = attach(a, "A", Role::Controller);
    auto newSub = attach(a, "A", Role::Controller);  // already controller: generation unchanged
    EXPECT_EQ(a.generation(), 1u);
    EXPECT_EQ(nextChange(newSub), std::make_pair(std::optional<std::string>("A"), uint64_t{1}));
    // Consumes the ControllerChanged queued before the channel was replaced; after that the closed
    // channel reports Disconnected.
    nextChange(oldSub);
    EXPECT_EQ(oldSub.events.tryRecv().error(), sync::RecvError::Disconnected);

    // Attaching an observer announces nothing, so S's queue starts empty.
    auto slow = attach(a, "S", Role::Observer);
    for (size_t i = 0; i < kSubscriptionCapacity; ++i) {
        a.broadcastEvent({TerminalEvent::TitleChanged{"t"}});
        // Draining the controller each round keeps its queue from filling.
        newSub.events.tryRecv();
    }
    EXPECT_EQ(a.size(), 2u);
    // S's queue now holds kSubscriptionCapacity events, so trySend fails and S is removed; its
    // queued events stay readable.
    a.broadcastEvent({TerminalEvent::TitleChanged{"one too many"}});
    EXPECT_EQ(a.size(), 1u);
    EXPECT_EQ(slow.events.queued(), kSubscriptionCapacity);

    // A controller whose stream is gone is replaced at the next delivery.
    auto watcher = attach(a, "W", Role::Observer);
    // Dropping the receiver makes the next send to the controller fail.
    newSub.events.reset();
    a.broadcastEvent({TerminalEvent::TitleChanged{"x"}});
    // W is the only subscriber left, so promotion picks it despite stamp 0, at generation 2.
    EXPECT_EQ(a.controller(), "W");
    EXPECT_EQ(a.generation(), 2u);
}

TEST(Attachments, LateDetachOfAnOlderStreamKeepsTheNewerOne) {
    Attachments a;
    auto older = attach(a, "A", Role::Controller);
    auto newer = attach(a, "A", Role::Controller);
    a.detach("A", older.serial);  // the old stream ends after the id was reused
    EXPECT_EQ(a.size(), 1u);
    EXPECT_EQ(a.controller(), "A");
    EXPECT_TRUE(a.checkWrite("A"));
    a.detach("A", newer.serial);
    EXPECT_EQ(a.size(), 0u);
    EXPECT_EQ(a.controller(), std::nullopt);
}

TEST(Attachments, ChainOfFailedControllersIsReplacedInOnePass) {
    // Every subscriber's stream is gone: each promotion picks another dead one, until none is left.
    Attachments a;
    std::vector<Sub> subs;
    // Each takeover bumps the generation, so c0 to c299 carry stamps 1 to 300 and c299 controls.
    for (int i = 0; i < 300; ++i) subs.push_back(attach(a, "c" + std::to_string(i), Role::Controller, true));
    const uint64_t before = a.generation();
    for (auto& s : subs) s.events.reset();
    // Every delivery fails, and each promotion's announcement fails again and pushes a new pass,
    // so nesting would grow with the 300 subscribers.
    a.broadcastEvent({TerminalEvent::TitleChanged{"t"}});
    EXPECT_EQ(a.size(), 0u);
    EXPECT_EQ(a.controller(), std::nullopt);
    // At least one promotion happened.
    EXPECT_GT(a.generation(), before);
}
