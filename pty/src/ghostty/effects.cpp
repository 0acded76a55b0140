#include "ghostty/effects.h"

#include <exception>
#include <new>

namespace vantor::ghostty {

Result<std::deque<std::vector<uint8_t>>> EffectsState::take_pty_writes() {
    if (pty_writes_in_use) return fail("PTY write queue is already in use");
    std::deque<std::vector<uint8_t>> out;
    out.swap(pty_writes);
    return out;
}

Result<void> EffectsState::take_failure() {
    if (!callback_failure) return {};
    Error e = std::move(*callback_failure);
    callback_failure.reset();
    return std::unexpected(std::move(e));
}

extern "C" void on_write_pty(GhosttyTerminal, void* userdata, const uint8_t* data, size_t len) noexcept {
    auto* fx = static_cast<EffectsState*>(userdata);
    if (!fx || fx->callback_failure) return;
    if (len == 0) return;
    try {
        if (data == nullptr || len > static_cast<size_t>(INT64_MAX)) {
            fx->callback_failure = Error("Ghostty passed an invalid PTY write buffer");
            return;
        }
        if (fx->pty_writes_in_use) {
            fx->callback_failure = Error("PTY write queue is already in use");
            return;
        }
        fx->pty_writes_in_use = true;
        try {
            fx->pty_writes.emplace_back(data, data + len);
        } catch (...) {
            fx->pty_writes_in_use = false;
            throw;
        }
        fx->pty_writes_in_use = false;
    } catch (const std::bad_alloc&) {
        fx->callback_failure = Error("out of memory queueing a PTY write");
    } catch (const std::exception& e) {
        fx->callback_failure = Error(e.what());
    } catch (...) {
        fx->callback_failure = Error("PTY write callback failed");
    }
}

extern "C" void on_title_changed(GhosttyTerminal, void* userdata) noexcept {
    if (auto* fx = static_cast<EffectsState*>(userdata)) fx->title_changed = true;
}

}  // namespace vantor::ghostty
