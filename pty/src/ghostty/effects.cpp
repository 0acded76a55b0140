/*
 * Collects what the terminal library's C callbacks leave in an EffectsState: queued write-back
 * bytes, a title flag, and at most one stored failure. The callbacks never throw. Every exception
 * is caught and stored, takeFailure hands it over after the library call returns, and
 * takePtyWrites drains the queue.
 */
#include "ghostty/effects.h"

#include <exception>
#include <new>

namespace vantor::ghostty {

// Swapping with an empty deque hands over every queued write at once. The swap is refused while a
// callback holds the queue.
Result<std::deque<std::vector<uint8_t>>> EffectsState::takePtyWrites() {
    if (ptyWritesInUse) return fail("PTY write queue is already in use");
    std::deque<std::vector<uint8_t>> out;
    out.swap(ptyWrites);
    return out;
}

Result<void> EffectsState::takeFailure() {
    if (!callbackFailure) return {};
    Error e = std::move(*callbackFailure);
    callbackFailure.reset();
    return std::unexpected(std::move(e));
}

extern "C" void onWritePty(GhosttyTerminal, void* userdata, const uint8_t* data, size_t len) noexcept {
    auto* fx = static_cast<EffectsState*>(userdata);
    // Once a failure is stored, later writes are dropped, so the first failure is the one
    // reported.
    if (!fx || fx->callbackFailure) return;
    if (len == 0) return;
    try {
        if (data == nullptr || len > static_cast<size_t>(INT64_MAX)) {
            fx->callbackFailure = Error("Ghostty passed an invalid PTY write buffer");
            return;
        }
        if (fx->ptyWritesInUse) {
            fx->callbackFailure = Error("PTY write queue is already in use");
            return;
        }
        fx->ptyWritesInUse = true;
        try {
            fx->ptyWrites.emplace_back(data, data + len);
        } catch (...) {
            fx->ptyWritesInUse = false;
            throw;
        }
        fx->ptyWritesInUse = false;
    } catch (const std::bad_alloc&) {
        fx->callbackFailure = Error("out of memory queueing a PTY write");
    } catch (const std::exception& e) {
        fx->callbackFailure = Error(e.what());
    } catch (...) {
        fx->callbackFailure = Error("PTY write callback failed");
    }
}

extern "C" void onTitleChanged(GhosttyTerminal, void* userdata) noexcept {
    if (auto* fx = static_cast<EffectsState*>(userdata)) fx->titleChanged = true;
}

}  // namespace vantor::ghostty
