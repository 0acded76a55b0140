// The part of libghostty-vt's C interface that vantor-pty calls. The library ships no headers, so the
// layouts are declared here and pinned by size and offset; ghostty_test.cpp compares them with the
// library's own description (ghostty_type_json) so a different build cannot slip in unnoticed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

extern "C" {

// Opaque handles: the structs behind them are never defined here, so they are only passed back to
// the library.
typedef struct GhosttyTerminalImpl* GhosttyTerminal;
typedef struct GhosttyFormatterImpl* GhosttyFormatter;
// Zero means success. vt_terminal.cpp maps -1 to -4 to fixed texts and reports any other code by
// its number.
typedef int32_t GhosttyResult;

// Passed by value to ghostty_terminal_new. Four bytes of padding after rows put max_scrollback at
// offset 8.
struct GhosttyTerminalOptions {
    uint16_t cols;
    uint16_t rows;
    uint64_t max_scrollback;  // in bytes of page memory, not rows
};

// A pointer and a byte length. kKeyTitle fills one with bytes the library owns.
struct GhosttyString {
    const uint8_t* ptr;
    uint64_t len;
};

// Filled by ghostty_terminal_grid_ref. Callers set size to sizeof before the call, and node is
// never read on this side.
struct GhosttyGridRef {
    uint64_t size;
    void* node;
    uint16_t x;
    uint16_t y;
};

// x holds a 16-bit column while y is 32-bit, so a point can name rows deep in the scrollback. Two
// bytes of padding put y at offset 4.
struct GhosttyPointCoordinate {
    uint16_t x;
    uint32_t y;
};

// The tag is followed by a 16-byte union; declared as 12 bytes the library reads past the argument.
struct GhosttyPoint {
    int32_t tag;
    union {
        GhosttyPointCoordinate coordinate;
        // Widens the union to 16 bytes, which with the tag and 4 bytes of alignment padding makes
        // the struct 24 bytes.
        uint64_t padding[2];
    } value;
};

// Two grid refs bounding a range. formatRow sets them to the first and last cell of one row, with
// rectangle false.
struct GhosttySelection {
    uint64_t size;
    GhosttyGridRef start;
    GhosttyGridRef end;
    bool rectangle;
};

struct GhosttyFormatterScreenExtra {
    uint64_t size;
    bool cursor;
    bool style;
    bool hyperlink;
    bool protection;
    bool kitty_keyboard;
    bool charsets;
};

struct GhosttyFormatterTerminalExtra {
    uint64_t size;
    bool palette;
    bool modes;
    bool scrollingRegion;
    bool tabstops;
    bool pwd;
    bool keyboard;
    GhosttyFormatterScreenExtra screen;
};

// emit picks plain or VT output. formatRow points selection at a one-row range, while
// formatTerminalScreen passes null.
struct GhosttyFormatterTerminalOptions {
    uint64_t size;
    int32_t emit;
    bool unwrap;
    bool trim;
    GhosttyFormatterTerminalExtra extra;
    const GhosttySelection* selection;
};

// Called from inside library calls with the userdata registered under kOptUserdata. The C++
// definitions are noexcept, so nothing unwinds into the library.
typedef void (*GhosttyWritePtyFn)(GhosttyTerminal, void* userdata, const uint8_t* data, size_t len);
typedef void (*GhosttyTitleChangedFn)(GhosttyTerminal, void* userdata);

GhosttyResult ghostty_terminal_new(const void* allocator, GhosttyTerminal* out, GhosttyTerminalOptions options);
void ghostty_terminal_free(GhosttyTerminal terminal);
GhosttyResult ghostty_terminal_set(GhosttyTerminal terminal, int32_t option, const void* value);
// Exported under this name; it feeds bytes to the terminal and returns nothing.
void ghostty_terminal_vt_write(GhosttyTerminal terminal, const uint8_t* data, size_t len);
GhosttyResult ghostty_terminal_resize(GhosttyTerminal terminal, uint16_t cols, uint16_t rows, uint32_t cell_width,
                                      uint32_t cell_height);
// out is written with a type that depends on key, so the caller must pass storage of the type
// noted beside each key constant.
GhosttyResult ghostty_terminal_get(GhosttyTerminal terminal, int32_t key, void* out);
GhosttyResult ghostty_terminal_grid_ref(GhosttyTerminal terminal, GhosttyPoint point, GhosttyGridRef* out);
GhosttyResult ghostty_formatter_terminal_new(const void* allocator, GhosttyFormatter* out, GhosttyTerminal terminal,
                                             GhosttyFormatterTerminalOptions options);
// The output is allocated by the library. The caller releases it with ghostty_free, passing the
// same pointer and length.
GhosttyResult ghostty_formatter_format_alloc(GhosttyFormatter formatter, const void* allocator, uint8_t** out,
                                             size_t* outLen);
// Formats into a caller buffer. On -3 the library reports in written the size it needed.
GhosttyResult ghostty_formatter_format_buf(GhosttyFormatter formatter, uint8_t* buf, size_t capacity,
                                           size_t* written);
void ghostty_formatter_free(GhosttyFormatter formatter);
void ghostty_free(const void* allocator, uint8_t* ptr, size_t len);
const char* ghostty_type_json(void);
}

namespace vantor::ghostty {

// Option numbers of ghostty_terminal_set.
inline constexpr int32_t kOptUserdata = 0;
inline constexpr int32_t kOptWritePty = 1;
inline constexpr int32_t kOptTitleChanged = 5;

// Keys of ghostty_terminal_get.
inline constexpr int32_t kKeyCols = 1;          // u16
inline constexpr int32_t kKeyRows = 2;          // u16, visible rows
inline constexpr int32_t kKeyCursorX = 3;      // u16
inline constexpr int32_t kKeyCursorY = 4;      // u16
inline constexpr int32_t kKeyTitle = 12;        // GhosttyString, owned by the library
// Read into a size_t, then widened to uint64_t by VtTerminal::totalRows.
inline constexpr int32_t kKeyTotalRows = 14;   // size_t, scrollback included

// With y counted from the first scrollback row, indices 0 to totalRows minus 1 cover the
// scrollback and the visible screen together.
inline constexpr int32_t kPointTagScreen = 2;  // y counts from the first scrollback row
inline constexpr int32_t kEmitPlain = 0;
inline constexpr int32_t kEmitVt = 1;

}  // namespace vantor::ghostty

// Pins a struct's size and requires it to stay a trivially copyable, standard-layout type that can
// cross the C boundary by value. A member edit that changes the size fails the build here.
#define VANTOR_GHOSTTY_LAYOUT(T, size_)                                     \
    static_assert(sizeof(T) == (size_), #T " size differs from the library"); \
    static_assert(std::is_trivially_copyable_v<T> && std::is_standard_layout_v<T>, #T " must stay a plain C struct")

VANTOR_GHOSTTY_LAYOUT(GhosttyTerminalOptions, 16);
static_assert(offsetof(GhosttyTerminalOptions, cols) == 0 && offsetof(GhosttyTerminalOptions, rows) == 2 &&
              offsetof(GhosttyTerminalOptions, max_scrollback) == 8);
VANTOR_GHOSTTY_LAYOUT(GhosttyString, 16);
static_assert(offsetof(GhosttyString, ptr) == 0 && offsetof(GhosttyString, len) == 8);
VANTOR_GHOSTTY_LAYOUT(GhosttyGridRef, 24);
static_assert(offsetof(GhosttyGridRef, size) == 0 && offsetof(GhosttyGridRef, node) == 8 &&
              offsetof(GhosttyGridRef, x) == 16 && offsetof(GhosttyGridRef, y) == 18);
VANTOR_GHOSTTY_LAYOUT(GhosttyPointCoordinate, 8);
static_assert(offsetof(GhosttyPointCoordinate, x) == 0 && offsetof(GhosttyPointCoordinate, y) == 4);
VANTOR_GHOSTTY_LAYOUT(GhosttyPoint, 24);
static_assert(offsetof(GhosttyPoint, tag) == 0 && offsetof(GhosttyPoint, value) == 8);
VANTOR_GHOSTTY_LAYOUT(GhosttySelection, 64);
static_assert(offsetof(GhosttySelection, start) == 8 && offsetof(GhosttySelection, end) == 32 &&
              offsetof(GhosttySelection, rectangle) == 56);
VANTOR_GHOSTTY_LAYOUT(GhosttyFormatterScreenExtra, 16);
static_assert(offsetof(GhosttyFormatterScreenExtra, cursor) == 8 && offsetof(GhosttyFormatterScreenExtra, style) == 9 &&
              offsetof(GhosttyFormatterScreenExtra, hyperlink) == 10 &&
              offsetof(GhosttyFormatterScreenExtra, protection) == 11 &&
              offsetof(GhosttyFormatterScreenExtra, kitty_keyboard) == 12 &&
              offsetof(GhosttyFormatterScreenExtra, charsets) == 13);
VANTOR_GHOSTTY_LAYOUT(GhosttyFormatterTerminalExtra, 32);
static_assert(offsetof(GhosttyFormatterTerminalExtra, palette) == 8 &&
              offsetof(GhosttyFormatterTerminalExtra, modes) == 9 &&
              offsetof(GhosttyFormatterTerminalExtra, scrollingRegion) == 10 &&
              offsetof(GhosttyFormatterTerminalExtra, tabstops) == 11 &&
              offsetof(GhosttyFormatterTerminalExtra, pwd) == 12 &&
              offsetof(GhosttyFormatterTerminalExtra, keyboard) == 13 &&
              offsetof(GhosttyFormatterTerminalExtra, screen) == 16);
// 8 for size, 4 for emit, two bools, padding to 16, the 32-byte extra, then the pointer at 48,
// giving 56.
VANTOR_GHOSTTY_LAYOUT(GhosttyFormatterTerminalOptions, 56);
static_assert(offsetof(GhosttyFormatterTerminalOptions, emit) == 8 &&
              offsetof(GhosttyFormatterTerminalOptions, unwrap) == 12 &&
              offsetof(GhosttyFormatterTerminalOptions, trim) == 13 &&
              offsetof(GhosttyFormatterTerminalOptions, extra) == 16 &&
              offsetof(GhosttyFormatterTerminalOptions, selection) == 48);
#undef VANTOR_GHOSTTY_LAYOUT
