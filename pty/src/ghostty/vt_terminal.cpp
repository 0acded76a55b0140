/*
 * Wraps one library terminal handle together with its EffectsState. create registers the userdata
 * and both callbacks, and feed and resize raise any failure a callback stored once the library
 * call returns. formatTerminalScreen renders the screen as plain text or as a VT checkpoint ending
 * in a cursor move. readScreenRows formats one row at a time through a one-row selection, charging
 * each row's JSON-quoted size against kRowsByteLimit.
 */
#include "ghostty/vt_terminal.h"

#include <algorithm>
#include <utility>

#include "ghostty/utf8.h"

namespace vantor::ghostty {

namespace {

Result<void> check(GhosttyResult r) {
    if (auto e = ghosttyResultError(r)) return std::unexpected(std::move(*e));
    return {};
}

// Every size field is set to its struct's own size. screenExtras is true for the whole-screen
// format and false for single rows, while palette is off in both.
GhosttyFormatterTerminalOptions formatterOptions(int32_t emit, bool screenExtras, const GhosttySelection* sel) {
    GhosttyFormatterTerminalOptions o{};
    o.size = sizeof o;
    o.emit = emit;
    o.unwrap = false;
    o.trim = true;
    o.extra.size = sizeof o.extra;
    o.extra.palette = false;
    o.extra.modes = o.extra.scrollingRegion = o.extra.tabstops = o.extra.pwd = o.extra.keyboard = screenExtras;
    o.extra.screen.size = sizeof o.extra.screen;
    o.extra.screen.cursor = false;  // the checkpoint ends with its own cursor position
    o.extra.screen.style = o.extra.screen.hyperlink = o.extra.screen.protection = o.extra.screen.kitty_keyboard =
        o.extra.screen.charsets = screenExtras;
    o.selection = sel;
    return o;
}

// Frees the formatter on every return path, including the early error returns after creation.
struct FormatterGuard {
    GhosttyFormatter f = nullptr;
    ~FormatterGuard() {
        if (f) ghostty_formatter_free(f);
    }
};

}  // namespace

std::optional<Error> ghosttyResultError(GhosttyResult result) {
    switch (result) {
        case 0: return std::nullopt;
        case -1: return Error("Ghostty allocation failed");
        case -2: return Error("Ghostty rejected an invalid value");
        case -3: return Error("Ghostty output buffer is too small");
        case -4: return Error("Ghostty value is unavailable");
        default: return Error("Ghostty failed with result " + std::to_string(result));
    }
}

Result<VtTerminal> VtTerminal::create(uint16_t cols, uint16_t rows, uint64_t max_scrollback) {
    if (cols == 0 || rows == 0) return fail("terminal dimensions must be positive");
    GhosttyTerminal h = nullptr;
    GhosttyTerminalOptions opts{cols, rows, max_scrollback};
    if (auto r = check(ghostty_terminal_new(nullptr, &h, opts)); !r) return std::unexpected(r.error());
    if (!h) return fail("Ghostty returned a null terminal");
    VtTerminal vt(h, std::make_unique<EffectsState>());
    // On failure the destructor frees the terminal, then the effects.
    if (auto r = check(ghostty_terminal_set(h, kOptUserdata, vt.effects_.get())); !r) return std::unexpected(r.error());
    // Function pointers travel through the const void* value argument of ghostty_terminal_set.
    if (auto r = check(ghostty_terminal_set(h, kOptWritePty, reinterpret_cast<const void*>(&onWritePty))); !r)
        return std::unexpected(r.error());
    if (auto r = check(ghostty_terminal_set(h, kOptTitleChanged, reinterpret_cast<const void*>(&onTitleChanged))); !r)
        return std::unexpected(r.error());
    // Moving vt out leaves a null handle and effects pointer behind, so the local's destructor
    // frees nothing.
    return vt;
}

VtTerminal::VtTerminal(VtTerminal&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)), effects_(std::move(o.effects_)) {}

// The terminal is freed before the EffectsState, so the userdata the library holds outlives the
// handle.
VtTerminal::~VtTerminal() {
    if (handle_) ghostty_terminal_free(handle_);
    effects_.reset();
}

// vt_write returns nothing, so a stored callback failure is the only error feed can report. Taking
// it also clears it for the next call.
Result<void> VtTerminal::feed(std::span<const uint8_t> data) {
    ghostty_terminal_vt_write(handle_, data.data(), data.size());
    return effects_->takeFailure();
}

Result<void> VtTerminal::resize(uint16_t cols, uint16_t rows) {
    if (cols == 0 || rows == 0) return fail("terminal dimensions must be positive");
    GhosttyResult r = ghostty_terminal_resize(handle_, cols, rows, 0, 0);
    // A stored callback failure is reported ahead of the resize's own result code.
    if (auto f = effects_->takeFailure(); !f) return f;
    return check(r);
}

Result<uint16_t> VtTerminal::getU16(int32_t key) const {
    uint16_t v = 0;
    if (auto r = check(ghostty_terminal_get(handle_, key, &v)); !r) return std::unexpected(r.error());
    return v;
}

Result<uint64_t> VtTerminal::totalRows() const {
    // The library writes a size_t for this key, so the out variable must be a size_t and not a
    // uint64_t.
    size_t v = 0;
    if (auto r = check(ghostty_terminal_get(handle_, kKeyTotalRows, &v)); !r) return std::unexpected(r.error());
    return static_cast<uint64_t>(v);
}

std::optional<std::string> VtTerminal::title() const {
    GhosttyString s{};
    // Every failure here yields no title rather than an error, including text that is not valid
    // UTF-8 and a null pointer with a nonzero length.
    if (ghostty_terminal_get(handle_, kKeyTitle, &s) != 0) return std::nullopt;
    if (s.len > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    if (s.ptr == nullptr) {
        if (s.len != 0) return std::nullopt;
        return std::string();
    }
    std::span<const uint8_t> bytes(s.ptr, static_cast<size_t>(s.len));
    if (!checkUtf8(bytes)) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(s.ptr), static_cast<size_t>(s.len));
}

Result<std::string> formatTerminalScreen(const VtTerminal& vt, bool vtForm) {
    FormatterGuard fmt;
    auto opts = formatterOptions(vtForm ? kEmitVt : kEmitPlain, true, nullptr);
    if (auto r = check(ghostty_formatter_terminal_new(nullptr, &fmt.f, vt.handle(), opts)); !r)
        return std::unexpected(r.error());
    if (!fmt.f) return fail("Ghostty returned a null formatter");
    uint8_t* ptr = nullptr;
    size_t len = 0;
    if (auto r = check(ghostty_formatter_format_alloc(fmt.f, nullptr, &ptr, &len)); !r)
        return std::unexpected(r.error());
    if (len != 0 && ptr == nullptr) return fail("Ghostty returned a null formatted buffer");
    if (len > static_cast<size_t>(INT64_MAX)) return fail("Ghostty formatted buffer is too large");
    // Converted before the buffer is freed with the same length. Invalid UTF-8 becomes U+FFFD
    // instead of failing.
    std::string text = utf8Lossy({ptr, len});
    if (ptr) ghostty_free(nullptr, ptr, len);
    if (!vtForm) return text;
    auto y = vt.getU16(kKeyCursorY);
    if (!y) return std::unexpected(y.error());
    auto x = vt.getU16(kKeyCursorX);
    if (!x) return std::unexpected(x.error());
    // The library reports a 0-based cursor while the CUP sequence is 1-based, so x 1, y 1 is
    // written as ESC[2;2H.
    text += "\x1b[" + std::to_string(*y + 1) + ";" + std::to_string(*x + 1) + "H";
    return text;
}

// Counts the bytes text takes as a quoted JSON string: 2 for the quotes, 2 per short escape, 6 per
// other control byte, 1 otherwise. For example, a\nb costs 2 + 1 + 2 + 1 = 6.
size_t jsonStringLength(std::string_view text) {
    size_t n = 2;
    for (unsigned char c : text) {
        if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t')
            n += 2;
        else if (c < 0x20)
            n += 6;
        else
            n += 1;
    }
    return n;
}

namespace {

// One row of the whole screen as plain text, written into `buf` (at most `capacity` bytes).
Result<size_t> formatRow(const VtTerminal& vt, uint32_t y, uint8_t* buf, size_t capacity) {
    // Columns are read for each row, so the selection ends at the last cell of the current width.
    auto cols = vt.getU16(kKeyCols);
    if (!cols) return std::unexpected(cols.error());
    GhosttyPoint p{};
    p.tag = kPointTagScreen;
    // The screen tag counts y from the first scrollback row, so row 0 is the oldest retained line.
    p.value.coordinate = {0, y};
    GhosttyGridRef start{sizeof(GhosttyGridRef), nullptr, 0, 0};
    if (auto r = check(ghostty_terminal_grid_ref(vt.handle(), p, &start)); !r) return std::unexpected(r.error());
    p.value.coordinate = {static_cast<uint16_t>(*cols - 1), y};
    GhosttyGridRef end{sizeof(GhosttyGridRef), nullptr, 0, 0};
    if (auto r = check(ghostty_terminal_grid_ref(vt.handle(), p, &end)); !r) return std::unexpected(r.error());
    GhosttySelection sel{};
    sel.size = sizeof sel;
    sel.start = start;
    sel.end = end;
    sel.rectangle = false;
    auto opts = formatterOptions(kEmitPlain, false, &sel);
    FormatterGuard fmt;
    if (auto r = check(ghostty_formatter_terminal_new(nullptr, &fmt.f, vt.handle(), opts)); !r)
        return std::unexpected(r.error());
    if (!fmt.f) return fail("Ghostty returned a null formatter");
    size_t written = 0;
    // The library reports the size it needed on -3, so the code is looked at before the length.
    if (auto r = check(ghostty_formatter_format_buf(fmt.f, buf, capacity, &written)); !r)
        return std::unexpected(r.error());
    // A count above capacity is refused before the caller builds a string from the buffer.
    if (written > capacity) return fail("Ghostty wrote beyond the row buffer");
    return written;
}

}  // namespace

Result<std::vector<std::string>> readScreenRows(const VtTerminal& vt, std::optional<uint16_t> rows) {
    auto visible = vt.getU16(kKeyRows);
    if (!visible) return std::unexpected(visible.error());
    // With no count given, the visible row count is used, for example 24 on a 24-row terminal.
    uint64_t requested = rows ? *rows : *visible;
    if (requested == 0) return fail("row count must be positive");
    auto total = vt.totalRows();
    if (!total) return std::unexpected(total.error());
    uint64_t count = std::min(*total, requested);
    // Charges 25 bytes per row plus 2 before any row is read. Ten rows reserve 252 bytes of the
    // limit.
    uint64_t used = 25 * count + 2;
    const std::string overBudget = "rows exceed " + std::to_string(kRowsByteLimit) + " byte limit";
    if (used > kRowsByteLimit) return fail(overBudget);

    // One buffer, sized to what the reservation leaves, is reused for every row. Each call is
    // given only the bytes still unspent, which shrink as rows are charged.
    std::vector<uint8_t> buf(kRowsByteLimit - used, 0);
    std::vector<std::string> lines;
    lines.reserve(count);
    // Reads the last count rows, oldest first. With 30 total and 2 requested, these are rows 28
    // and 29.
    for (uint64_t i = *total - count; i < *total; ++i) {
        if (i >= (uint64_t{1} << 32)) return fail("terminal row index exceeds u32");
        size_t capacity = kRowsByteLimit - used;
        auto n = formatRow(vt, static_cast<uint32_t>(i), buf.data(), capacity);
        if (!n) return std::unexpected(std::move(n.error()).context(overBudget + " or formatting failed"));
        std::span<const uint8_t> row(buf.data(), *n);
        if (auto ok = checkUtf8(row); !ok) return std::unexpected(ok.error());
        std::string text(reinterpret_cast<const char*>(buf.data()), *n);
        // Each row's quoted size is added on top of the upfront reservation, and the limit is
        // checked again.
        used += jsonStringLength(text);
        if (used > kRowsByteLimit) return fail(overBudget);
        lines.push_back(std::move(text));
    }
    return lines;
}

}  // namespace vantor::ghostty
