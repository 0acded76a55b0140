// Who owns a daemon: the state machine behind `own`, `prepare_handoff`, a lost owner and the
// deadlines that stop an unowned daemon. Pure: every operation takes the instants it needs, so the
// caller holds the lock and reads the clocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "error.h"

namespace vantor::ownership {

using Instant = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

inline constexpr std::chrono::seconds kOwnershipGrace{5};
inline constexpr std::chrono::seconds kHandoffTtl{120};

struct PendingHandoff {
    std::string ticket;
    Instant deadline;
    uint64_t expiresAt = 0;  // wall-clock milliseconds since the Unix epoch, for the client only
    bool operator==(const PendingHandoff&) const = default;
};

struct OwnershipState {
    struct Unowned {
        Instant deadline;
        bool operator==(const Unowned&) const = default;
    };
    struct Owned {
        std::optional<PendingHandoff> pending;
        bool operator==(const Owned&) const = default;
    };
    struct HandoffPending {
        PendingHandoff handoff;
        bool operator==(const HandoffPending&) const = default;
    };
    struct Stopping {
        bool operator==(const Stopping&) const = default;
    };
    std::variant<Unowned, Owned, HandoffPending, Stopping> value;

    // Applies passed deadlines; true when the daemon must stop.
    bool checkDeadline(Instant now);
    bool operator==(const OwnershipState&) const = default;
};

struct Ownership {
    OwnershipState state;
    uint64_t generation = 0;

    // A daemon's record at its start: unowned until start + grace.
    static Ownership atStart(Instant now) { return {{OwnershipState::Unowned{now + kOwnershipGrace}}, 0}; }
    // The connection whose claim produced `generation` still owns the daemon.
    bool isOwner(uint64_t generation) const;
};

// A claim by `own` with an optional ticket: the new owner's generation, or the refusal whose text
// the daemon sends back.
Result<uint64_t> claim(Ownership& ownership, const std::optional<std::string>& ticket, Instant now);

// The owner connection with `generation` has ended.
void ownerLost(Ownership& ownership, uint64_t generation, Instant now);

struct HandoffOffer {
    std::string ticket;
    uint64_t expiresAt = 0;
};
// The owner's handoff ticket: the pending one while it lives, else a new one from `makeTicket`.
Result<HandoffOffer> prepareHandoff(Ownership& ownership, uint64_t generation, Instant now, WallTime wallNow,
                                    const std::function<std::string()>& makeTicket);

}  // namespace vantor::ownership
