// What libghostty-vt's callbacks leave for the actor: bytes to send back to the program, a title
// change flag, and a failure caught inside a callback (failures never unwind through the library).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "error.h"
#include "ghostty/ghostty_api.h"

namespace vantor::ghostty {

struct EffectsState {
    std::optional<Error> callbackFailure;
    std::deque<std::vector<uint8_t>> ptyWrites;
    bool ptyWritesInUse = false;  // guard against re-entrant use of the queue
    bool titleChanged = false;

    // Takes the whole write-back queue, leaving it empty.
    Result<std::deque<std::vector<uint8_t>>> takePtyWrites();
    // Takes a failure stored by a callback, for the actor to raise once the library call returned.
    Result<void> takeFailure();
};

extern "C" void onWritePty(GhosttyTerminal terminal, void* userdata, const uint8_t* data, size_t len) noexcept;
extern "C" void onTitleChanged(GhosttyTerminal terminal, void* userdata) noexcept;

}  // namespace vantor::ghostty
