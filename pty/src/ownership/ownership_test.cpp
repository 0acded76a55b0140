/*
 * Tests the ownership state machine with tables for claim, checkDeadline and ownerLost, each run
 * at the fixed instant kT0, plus two sequences. One follows a handoff ticket through reuse,
 * renewal, takeover and a stale owner; the other shows an unclaimed daemon stopping exactly when
 * its grace ends. Deadlines set to kT0 check that an instant equal to its deadline counts as
 * passed.
 */
#include "ownership/ownership.h"

#include <gtest/gtest.h>

namespace vantor::ownership {
namespace {

using namespace std::chrono_literals;
using State = OwnershipState;

// kWall has a millisecond part so the expiresAt arithmetic is checked to the millisecond.
const Instant kT0{1000s};
const WallTime kWall{std::chrono::milliseconds(1'700'000'000'123)};

// The wall-clock field is fixed at 42; tables only compare it through state equality.
PendingHandoff handoff(std::string ticket, Instant deadline) { return {std::move(ticket), deadline, 42}; }

TEST(Ownership, ClaimTable) {
    struct Case {
        const char* what;
        State state;
        std::optional<std::string> ticket;
        const char* error;  // nullptr: the claim succeeds
    };
    // later is a deadline still alive at kT0; cases using kT0 itself are already expired.
    const Instant later = kT0 + 60s;
    const Case cases[] = {
        {"unowned, no ticket", {State::Unowned{later}}, std::nullopt, nullptr},
        {"unowned, ticket", {State::Unowned{later}}, "t", "invalid handoff ticket"},
        {"unowned past its deadline", {State::Unowned{kT0}}, std::nullopt,
         "daemon ownership deadline expired or daemon is stopping"},
        {"owned, matching ticket", {State::Owned{handoff("t", later)}}, "t", nullptr},
        {"owned, no ticket", {State::Owned{handoff("t", later)}}, std::nullopt, "daemon already has a live owner"},
        {"owned, wrong ticket", {State::Owned{handoff("t", later)}}, "u", "daemon already has a live owner"},
        {"owned, longer ticket", {State::Owned{handoff("t", later)}}, "tt", "daemon already has a live owner"},
        {"owned, no handoff", {State::Owned{}}, "t", "daemon already has a live owner"},
        {"owned, handoff expired", {State::Owned{handoff("t", kT0)}}, "t", "daemon already has a live owner"},
        {"pending, matching", {State::HandoffPending{handoff("t", later)}}, "t", nullptr},
        {"pending, no ticket", {State::HandoffPending{handoff("t", later)}}, std::nullopt, "invalid handoff ticket"},
        {"pending, wrong ticket", {State::HandoffPending{handoff("t", later)}}, "x", "invalid handoff ticket"},
        {"pending, expired", {State::HandoffPending{handoff("t", kT0)}}, "t",
         "daemon ownership deadline expired or daemon is stopping"},
        {"stopping", {State::Stopping{}}, std::nullopt, "daemon ownership deadline expired or daemon is stopping"},
        {"stopping, ticket", {State::Stopping{}}, "t", "daemon ownership deadline expired or daemon is stopping"},
    };
    for (const Case& c : cases) {
        // Every case starts at generation 3, so success must yield 4 and any refusal must leave 3.
        Ownership o{c.state, 3};
        auto result = claim(o, c.ticket, kT0);
        if (c.error) {
            ASSERT_FALSE(result) << c.what;
            EXPECT_EQ(result.error().what(), c.error) << c.what;
            EXPECT_EQ(o.generation, 3u) << c.what;
        } else {
            ASSERT_TRUE(result) << c.what;
            EXPECT_EQ(*result, 4u) << c.what;
            // A granted claim always ends in a plain Owned with no offer, whatever state it came
            // from.
            EXPECT_EQ(o.state, (State{State::Owned{}})) << c.what;
            EXPECT_TRUE(o.isOwner(4)) << c.what;
        }
    }
}

// Checks the stop flag and the resulting state together; Stopping reports true and stays
// unchanged.
TEST(Ownership, CheckDeadlineTable) {
    struct Case {
        const char* what;
        State before;
        State after;
        bool stop;
    };
    const Instant future = kT0 + 1s;
    const Case cases[] = {
        {"unowned, at its deadline", {State::Unowned{kT0}}, {State::Stopping{}}, true},
        {"unowned, before", {State::Unowned{future}}, {State::Unowned{future}}, false},
        {"owned, handoff at its deadline", {State::Owned{handoff("t", kT0)}}, {State::Owned{}}, false},
        {"owned, handoff alive", {State::Owned{handoff("t", future)}}, {State::Owned{handoff("t", future)}}, false},
        {"owned, none", {State::Owned{}}, {State::Owned{}}, false},
        {"pending, at its deadline", {State::HandoffPending{handoff("t", kT0)}}, {State::Stopping{}}, true},
        {"pending, before", {State::HandoffPending{handoff("t", future)}}, {State::HandoffPending{handoff("t", future)}}, false},
        {"stopping", {State::Stopping{}}, {State::Stopping{}}, true},
    };
    for (const Case& c : cases) {
        State s = c.before;
        EXPECT_EQ(s.checkDeadline(kT0), c.stop) << c.what;
        EXPECT_EQ(s, c.after) << c.what;
    }
}

TEST(Ownership, OwnerLostTable) {
    struct Case {
        const char* what;
        State before;
        uint64_t ending;
        State after;
    };
    const Instant future = kT0 + 1s;
    // Generation is 2, so ending 1 is a superseded connection and must change nothing; the
    // HandoffPending case has no owner.
    const Case cases[] = {
        {"owner without handoff", {State::Owned{}}, 2, {State::Stopping{}}},
        {"owner with live handoff", {State::Owned{handoff("t", future)}}, 2, {State::HandoffPending{handoff("t", future)}}},
        {"owner with expired handoff", {State::Owned{handoff("t", kT0)}}, 2, {State::Stopping{}}},
        {"superseded connection", {State::Owned{}}, 1, {State::Owned{}}},
        {"not owned", {State::HandoffPending{handoff("t", future)}}, 2, {State::HandoffPending{handoff("t", future)}}},
    };
    for (const Case& c : cases) {
        Ownership o{c.before, 2};
        ownerLost(o, c.ending, kT0);
        EXPECT_EQ(o.state, c.after) << c.what;
    }
}

// Claimed at kT0+1s; the offer made at kT0+2s lives until kT0+122s.
TEST(Ownership, HandoffTicketLivesForItsTtl) {
    Ownership o = Ownership::atStart(kT0);
    auto g = claim(o, std::nullopt, kT0 + 1s);
    ASSERT_TRUE(g);
    int made = 0;
    auto makeTicket = [&] { return "ticket" + std::to_string(++made); };

    auto first = prepareHandoff(o, *g, kT0 + 2s, kWall, makeTicket);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->ticket, "ticket1");
    EXPECT_EQ(first->expiresAt, 1'700'000'000'123u + 120'000u);

    // At kT0+12s the offer is alive, so the same ticket and expiry return although the wall clock
    // moved 10 s.
    auto again = prepareHandoff(o, *g, kT0 + 12s, kWall + 10s, makeTicket);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->ticket, first->ticket);
    EXPECT_EQ(again->expiresAt, first->expiresAt);

    // kT0+123s is past kT0+122s, so checkDeadline dropped the offer; the wall clock is 121 s
    // later, giving expiresAt first + 121000.
    auto renewed = prepareHandoff(o, *g, kT0 + 2s + 121s, kWall + 121s, makeTicket);
    ASSERT_TRUE(renewed);
    EXPECT_EQ(renewed->ticket, "ticket2");
    EXPECT_EQ(renewed->expiresAt, first->expiresAt + 121'000u);

    // Another connection takes over with the ticket; the old one can no longer hand off.
    auto taken = claim(o, std::string("ticket2"), kT0 + 130s);
    // The claim bumps the generation, so *g is stale from here on.
    ASSERT_TRUE(taken);
    auto stale = prepareHandoff(o, *g, kT0 + 131s, kWall, makeTicket);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().what(), "handoff requires the owner connection");
    // The used ticket was discarded with the claim.
    EXPECT_EQ(claim(o, std::string("ticket2"), kT0 + 132s).error().what(), "daemon already has a live owner");
    // Losing the stale connection must not disturb the new owner.
    ownerLost(o, *g, kT0 + 133s);
    EXPECT_TRUE(o.isOwner(*taken));

    // WallTime{} - 1s lies before the Unix epoch, so even the true owner is refused.
    auto beforeEpoch = prepareHandoff(o, *taken, kT0 + 134s, WallTime{} - 1s, makeTicket);
    ASSERT_FALSE(beforeEpoch);
}

TEST(Ownership, UnclaimedDaemonStopsAfterTheGrace) {
    Ownership o = Ownership::atStart(kT0);
    // 4999 ms is one millisecond short of the 5 s grace.
    EXPECT_FALSE(o.state.checkDeadline(kT0 + 4999ms));
    EXPECT_TRUE(o.state.checkDeadline(kT0 + kOwnershipGrace));
    EXPECT_EQ(o.state, (State{State::Stopping{}}));
}

}  // namespace
}  // namespace vantor::ownership
