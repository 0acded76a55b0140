/*
 * Implements the daemon ownership state machine declared alongside it. checkDeadline is the one
 * place deadlines take effect: it moves Unowned or HandoffPending to Stopping once now reaches the
 * deadline, and drops an expired pending ticket from Owned. claim and prepareHandoff call it
 * first, so each decision sees current deadlines. A successful claim bumps generation, so earlier
 * connections fail isOwner, and ownerLost and prepareHandoff act only for the current generation.
 */
#include "ownership/ownership.h"

#include "runtime/runtime_dir.h"

namespace vantor::ownership {

namespace {

// A missing ticket never matches; a given one is compared with runtime::constantTimeEqual against
// the pending ticket.
bool ticketMatches(const std::optional<std::string>& given, const PendingHandoff& pending) {
    return given && runtime::constantTimeEqual(*given, pending.ticket);
}

}  // namespace

// Deadlines are inclusive: at now == deadline the state counts as expired, as at kT0 in the tests.
bool OwnershipState::checkDeadline(Instant now) {
    if (auto* s = std::get_if<Unowned>(&value)) {
        if (now < s->deadline) return false;
        value = Stopping{};
        return true;
    }
    if (auto* s = std::get_if<Owned>(&value)) {
        // An owned daemon never stops here; only its offered ticket lapses, leaving the owner in
        // place.
        if (s->pending && now >= s->pending->deadline) s->pending.reset();
        return false;
    }
    if (auto* s = std::get_if<HandoffPending>(&value)) {
        if (now < s->handoff.deadline) return false;
        value = Stopping{};
        return true;
    }
    // Only Stopping reaches this line, and it stays Stopping.
    return true;
}

bool Ownership::isOwner(uint64_t g) const {
    return generation == g && std::holds_alternative<OwnershipState::Owned>(state.value);
}

Result<uint64_t> claim(Ownership& o, const std::optional<std::string>& ticket, Instant now) {
    // An unowned daemon past its grace is already Stopping here, so it falls through to the final
    // refusal.
    o.state.checkDeadline(now);
    bool granted = false;
    if (std::holds_alternative<OwnershipState::Unowned>(o.state.value)) {
        // The first owner of an unowned daemon claims without a ticket; one sent anyway is
        // refused.
        if (ticket) return fail("invalid handoff ticket");
        granted = true;
    } else if (auto* owned = std::get_if<OwnershipState::Owned>(&o.state.value)) {
        // A live owner is displaced only by its unexpired pending ticket; no ticket, a wrong one
        // or no offer all get the same refusal.
        if (!owned->pending || !ticketMatches(ticket, *owned->pending)) return fail("daemon already has a live owner");
        granted = true;
    } else if (auto* pending = std::get_if<OwnershipState::HandoffPending>(&o.state.value)) {
        if (!ticketMatches(ticket, pending->handoff)) return fail("invalid handoff ticket");
        granted = true;
    }
    // Only Stopping leaves granted false.
    if (!granted) return fail("daemon ownership deadline expired or daemon is stopping");
    // The fresh Owned carries no pending handoff, so the ticket just used cannot be claimed again.
    o.generation += 1;
    o.state.value = OwnershipState::Owned{};
    return o.generation;
}

void ownerLost(Ownership& o, uint64_t g, Instant now) {
    // A superseded connection ending changes nothing.
    if (!o.isOwner(g)) return;
    auto& owned = std::get<OwnershipState::Owned>(o.state.value);
    // A live offer keeps the daemon for the ticket holder until its steady deadline; without one
    // the daemon stops.
    if (owned.pending && now < owned.pending->deadline) {
        PendingHandoff handoff = std::move(*owned.pending);
        o.state.value = OwnershipState::HandoffPending{std::move(handoff)};
    } else {
        o.state.value = OwnershipState::Stopping{};
    }
}

Result<HandoffOffer> prepareHandoff(Ownership& o, uint64_t g, Instant now, WallTime wallNow,
                                    const std::function<std::string()>& makeTicket) {
    auto sinceEpoch = wallNow.time_since_epoch();
    // Checked before anything else, so even the owner is refused when the wall clock reads before
    // 1970.
    if (sinceEpoch.count() < 0) return fail("system time is before the Unix epoch");
    o.state.checkDeadline(now);
    if (!o.isOwner(g)) return fail("handoff requires the owner connection");
    auto& owned = std::get<OwnershipState::Owned>(o.state.value);
    // An existing, unexpired offer is returned unchanged, so repeated requests hand out one ticket
    // and one expiry.
    if (!owned.pending) {
        auto ms = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count());
        // expiresAt is wall milliseconds plus 120000, matching kHandoffTtl; e.g. 1'700'000'000'123
        // gives 1'700'000'120'123, while the steady deadline alone decides expiry.
        owned.pending = PendingHandoff{makeTicket(), now + kHandoffTtl, ms + 120000};
    }
    return HandoffOffer{owned.pending->ticket, owned.pending->expiresAt};
}

}  // namespace vantor::ownership
