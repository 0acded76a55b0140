// The owning wrapper of one libghostty-vt terminal and the screen reads built on it. Used only by
// the terminal's actor thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error.h"
#include "ghostty/effects.h"
#include "ghostty/ghostty_api.h"

namespace vantor::ghostty {

inline constexpr size_t kRowsByteLimit = 1048576;

// The text of a library result code; success gives nothing.
std::optional<Error> ghosttyResultError(GhosttyResult result);

class VtTerminal {
public:
    // VtTerminal::new
    static Result<VtTerminal> create(uint16_t cols, uint16_t rows, uint64_t max_scrollback);
    VtTerminal(VtTerminal&& o) noexcept;
    VtTerminal& operator=(VtTerminal&&) = delete;
    VtTerminal(const VtTerminal&) = delete;
    ~VtTerminal();

    // Feeds one batch of output, then raises a failure a callback stored meanwhile.
    Result<void> feed(std::span<const uint8_t> data);
    Result<void> resize(uint16_t cols, uint16_t rows);

    Result<uint16_t> getU16(int32_t key) const;
    Result<uint64_t> totalRows() const;
    // The library's current title, copied; nothing when it can't be read or isn't UTF-8.
    std::optional<std::string> title() const;

    EffectsState& effects() { return *effects_; }
    GhosttyTerminal handle() const { return handle_; }

private:
    VtTerminal(GhosttyTerminal h, std::unique_ptr<EffectsState> fx) : handle_(h), effects_(std::move(fx)) {}
    GhosttyTerminal handle_ = nullptr;
    std::unique_ptr<EffectsState> effects_;  // its address is the library's userdata
};

// The whole screen as plain text, or with `vt` as VT sequences followed by the cursor position.
Result<std::string> formatTerminalScreen(const VtTerminal& vt, bool vtForm);

// The last `rows` rows of the whole screen (the visible row count when absent), scrollback included,
// within the kRowsByteLimit budget of one reply.
Result<std::vector<std::string>> readScreenRows(const VtTerminal& vt, std::optional<uint16_t> rows);

// Length of `text` written as a JSON string, quotes and escapes included.
size_t jsonStringLength(std::string_view text);

}  // namespace vantor::ghostty
