/*
 * Tests the terminal wrapper against the loaded library. It checks the declared layouts against
 * the library's type description, the argument and result-code texts, query answers and the title
 * flag, and failures raised from callbacks. It also covers a VT checkpoint that rebuilds the
 * screen, row reading under its byte budget, and the UTF-8 texts.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "ghostty/ghostty_api.h"
#include "ghostty/utf8.h"
#include "ghostty/vt_terminal.h"

using namespace vantor;
using namespace vantor::ghostty;

namespace {

// Feeds text and fails the current test on any error, including one a callback stored.
void feed(VtTerminal& vt, std::string_view s) {
    auto r = vt.feed({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
    ASSERT_TRUE(r.has_value()) << r.error().what();
}

// On failure the test is marked failed and an empty string comes back, so later checks still run.
std::string screen(const VtTerminal& vt, bool vtForm = false) {
    auto s = formatTerminalScreen(vt, vtForm);
    EXPECT_TRUE(s.has_value()) << s.error().what();
    return s.value_or("");
}

}  // namespace

// The declared layouts must match the loaded library's own description of them.
TEST(GhosttyApi, LayoutsMatchLibraryTypeJson) {
    auto types = nlohmann::json::parse(ghostty_type_json());
    struct Field {
        const char* name;
        size_t offset;
    };
    struct Type {
        const char* name;
        size_t size;
        std::vector<Field> fields;
    };
    // The size fields are given as offset 0 literally. The static_asserts in ghostty_api.h do not
    // pin those offsets, so this is their only check.
    const Type expected[] = {
        {"GhosttyTerminalOptions", sizeof(GhosttyTerminalOptions),
         {{"cols", offsetof(GhosttyTerminalOptions, cols)},
          {"rows", offsetof(GhosttyTerminalOptions, rows)},
          {"max_scrollback", offsetof(GhosttyTerminalOptions, max_scrollback)}}},
        {"GhosttyString", sizeof(GhosttyString), {{"ptr", offsetof(GhosttyString, ptr)}, {"len", offsetof(GhosttyString, len)}}},
        {"GhosttyGridRef", sizeof(GhosttyGridRef),
         {{"size", offsetof(GhosttyGridRef, size)},
          {"node", offsetof(GhosttyGridRef, node)},
          {"x", offsetof(GhosttyGridRef, x)},
          {"y", offsetof(GhosttyGridRef, y)}}},
        {"GhosttyPoint", sizeof(GhosttyPoint), {{"tag", offsetof(GhosttyPoint, tag)}, {"value", offsetof(GhosttyPoint, value)}}},
        {"GhosttyPointCoordinate", sizeof(GhosttyPointCoordinate),
         {{"x", offsetof(GhosttyPointCoordinate, x)}, {"y", offsetof(GhosttyPointCoordinate, y)}}},
        {"GhosttySelection", sizeof(GhosttySelection),
         {{"size", offsetof(GhosttySelection, size)},
          {"start", offsetof(GhosttySelection, start)},
          {"end", offsetof(GhosttySelection, end)},
          {"rectangle", offsetof(GhosttySelection, rectangle)}}},
        {"GhosttyFormatterScreenExtra", sizeof(GhosttyFormatterScreenExtra),
         {{"size", 0},
          {"cursor", offsetof(GhosttyFormatterScreenExtra, cursor)},
          {"style", offsetof(GhosttyFormatterScreenExtra, style)},
          {"hyperlink", offsetof(GhosttyFormatterScreenExtra, hyperlink)},
          {"protection", offsetof(GhosttyFormatterScreenExtra, protection)},
          {"kitty_keyboard", offsetof(GhosttyFormatterScreenExtra, kitty_keyboard)},
          {"charsets", offsetof(GhosttyFormatterScreenExtra, charsets)}}},
        {"GhosttyFormatterTerminalExtra", sizeof(GhosttyFormatterTerminalExtra),
         {{"size", 0},
          {"palette", offsetof(GhosttyFormatterTerminalExtra, palette)},
          {"modes", offsetof(GhosttyFormatterTerminalExtra, modes)},
          {"scrolling_region", offsetof(GhosttyFormatterTerminalExtra, scrollingRegion)},
          {"tabstops", offsetof(GhosttyFormatterTerminalExtra, tabstops)},
          {"pwd", offsetof(GhosttyFormatterTerminalExtra, pwd)},
          {"keyboard", offsetof(GhosttyFormatterTerminalExtra, keyboard)},
          {"screen", offsetof(GhosttyFormatterTerminalExtra, screen)}}},
        {"GhosttyFormatterTerminalOptions", sizeof(GhosttyFormatterTerminalOptions),
         {{"size", 0},
          {"emit", offsetof(GhosttyFormatterTerminalOptions, emit)},
          {"unwrap", offsetof(GhosttyFormatterTerminalOptions, unwrap)},
          {"trim", offsetof(GhosttyFormatterTerminalOptions, trim)},
          {"extra", offsetof(GhosttyFormatterTerminalOptions, extra)},
          {"selection", offsetof(GhosttyFormatterTerminalOptions, selection)}}},
    };
    for (const auto& t : expected) {
        SCOPED_TRACE(t.name);
        ASSERT_TRUE(types.contains(t.name));
        const auto& lib = types[t.name];
        EXPECT_EQ(lib["size"].get<size_t>(), t.size);
        // Equal field counts mean a field added on the library side fails here even when every
        // listed offset still matches.
        EXPECT_EQ(lib["fields"].size(), t.fields.size());
        for (const auto& f : t.fields) {
            SCOPED_TRACE(f.name);
            ASSERT_TRUE(lib["fields"].contains(f.name));
            EXPECT_EQ(lib["fields"][f.name]["offset"].get<size_t>(), f.offset);
        }
    }
}

// Zero columns or rows are refused before the library is called. Each known code maps to a fixed
// text, unknown codes print their number, and 0 is no error.
TEST(VtTerminal, CreationChecksAndResultTexts) {
    EXPECT_EQ(VtTerminal::create(0, 24, 1024).error().what(), "terminal dimensions must be positive");
    EXPECT_EQ(VtTerminal::create(80, 0, 1024).error().what(), "terminal dimensions must be positive");
    const std::pair<GhosttyResult, const char*> codes[] = {
        {-1, "Ghostty allocation failed"},          {-2, "Ghostty rejected an invalid value"},
        {-3, "Ghostty output buffer is too small"}, {-4, "Ghostty value is unavailable"},
        {-9, "Ghostty failed with result -9"},      {7, "Ghostty failed with result 7"},
    };
    for (auto [code, text] : codes) EXPECT_EQ(ghosttyResultError(code)->what(), text);
    EXPECT_FALSE(ghosttyResultError(0).has_value());
    // 2 << 20 is 2,097,152 bytes of scrollback page memory.
    auto vt = VtTerminal::create(80, 24, 2 << 20);
    ASSERT_TRUE(vt);
    EXPECT_EQ(vt->resize(0, 5).error().what(), "terminal dimensions must be positive");
}

TEST(VtTerminal, QueryAnswerAndTitleFlag) {
    auto vt = VtTerminal::create(80, 24, 2 << 20);
    ASSERT_TRUE(vt);
    // A status-report query. The terminal answers through the write callback, which queues one
    // reply, and a second take finds the queue empty.
    feed(*vt, "\x1b[5n");
    auto writes = vt->effects().takePtyWrites();
    ASSERT_TRUE(writes);
    ASSERT_EQ(writes->size(), 1u);
    EXPECT_EQ(std::string(writes->front().begin(), writes->front().end()), "\x1b[0n");
    EXPECT_TRUE(vt->effects().takePtyWrites()->empty());

    EXPECT_FALSE(vt->effects().titleChanged);
    // An OSC 2 sequence ended by BEL sets the title and raises the flag from the callback. title()
    // then reads the title back.
    feed(*vt, "\x1b]2;hello\x07");
    EXPECT_TRUE(vt->effects().titleChanged);
    EXPECT_EQ(vt->title(), "hello");
}

TEST(VtTerminal, CallbackFailureIsRaisedAfterTheCall) {
    auto vt = VtTerminal::create(80, 24, 2 << 20);
    ASSERT_TRUE(vt);
    vt->effects().ptyWritesInUse = true;  // the queue busy: the callback must not touch it
    // With the flag set, the callback stores a failure instead of queueing, and feed returns it
    // once the library call ends.
    auto r = vt->feed({reinterpret_cast<const uint8_t*>("\x1b[5n"), 4});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(), "PTY write queue is already in use");
    vt->effects().ptyWritesInUse = false;
    // The busy queue was never touched, so that reply was dropped rather than queued.
    EXPECT_TRUE(vt->effects().ptyWrites.empty());
    feed(*vt, "\x1b[5n");  // the failure was taken; the next call starts clean
    EXPECT_EQ(vt->effects().ptyWrites.size(), 1u);
}

TEST(VtTerminal, CheckpointReproducesScreen) {
    auto a = VtTerminal::create(80, 24, 2 << 20);
    ASSERT_TRUE(a);
    // A blank terminal formats to empty plain text, yet its VT form still ends with the cursor
    // move added by formatTerminalScreen, 1;1 for the origin.
    EXPECT_EQ(screen(*a), "");
    std::string fresh = screen(*a, true);
    ASSERT_GE(fresh.size(), 6u);
    EXPECT_EQ(fresh.substr(fresh.size() - 6), "\x1b[1;1H");

    // Three lines, a bold red middle one with trailing spaces, then the cursor sent to row 2,
    // column 2. Trim removes the spaces from the plain form.
    feed(*a, "one\r\n\x1b[1;31mtwo\x1b[0m  \r\nthree\x1b[2;2H");
    EXPECT_EQ(screen(*a), "one\ntwo\nthree");
    std::string cp = screen(*a, true);
    EXPECT_EQ(cp.substr(cp.size() - 6), "\x1b[2;2H");
    // Replaying the checkpoint into a new terminal must give the same text and a 0-based cursor of
    // (1, 1).
    auto b = VtTerminal::create(80, 24, 2 << 20);
    feed(*b, cp);
    EXPECT_EQ(screen(*b), screen(*a));
    EXPECT_EQ(b->getU16(kKeyCursorX).value(), 1);
    EXPECT_EQ(b->getU16(kKeyCursorY).value(), 1);
}

TEST(VtTerminal, ReadRowsWithScrollbackAndBudget) {
    auto vt = VtTerminal::create(80, 24, 2 << 20);
    ASSERT_TRUE(vt);
    auto fresh = readScreenRows(*vt, std::nullopt);
    ASSERT_TRUE(fresh) << fresh.error().what();
    EXPECT_EQ(fresh->size(), 24u);

    std::string lines;
    for (int i = 0; i < 30; ++i) lines += "line " + std::to_string(i) + (i < 29 ? "\r\n" : "");
    feed(*vt, lines);  // 30 lines on 24 rows: 6 in the scrollback
    // Asking for 100 rows returns only the 30 that exist, oldest first. Asking for 2 returns the
    // last two.
    auto all = readScreenRows(*vt, 100);
    ASSERT_TRUE(all) << all.error().what();
    ASSERT_EQ(all->size(), 30u);
    EXPECT_EQ(all->front(), "line 0");
    EXPECT_EQ((*all)[5], "line 5");
    EXPECT_EQ(all->back(), "line 29");
    auto last = readScreenRows(*vt, 2);
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, (std::vector<std::string>{"line 28", "line 29"}));

    EXPECT_EQ(readScreenRows(*vt, 0).error().what(), "row count must be positive");

    // 41,943 rows cost more than the budget before any row is read.
    auto tall = VtTerminal::create(10, 41943, 0);
    ASSERT_TRUE(tall);
    // The upfront charge is 25 × 41,943 + 2 = 1,048,577 bytes, one over the limit.
    EXPECT_EQ(readScreenRows(*tall, std::nullopt).error().what(), "rows exceed 1048576 byte limit");
}

TEST(VtTerminal, RowLargerThanRemainingBudgetFails) {
    // 41,000 rows leave 1,048,576 - 1,025,002 = 23,574 bytes; rows of 1,000 characters use them up.
    auto vt = VtTerminal::create(1000, 41000, 0);
    ASSERT_TRUE(vt);
    std::string full(1000, 'x');
    std::string text;
    // Each full row costs 1,002 bytes once quoted, so 23 rows fit in 23,574. The 24th needs 1,000
    // bytes with only 528 left, so the formatter reports -3, wrapped in the budget context.
    for (int i = 0; i < 30; ++i) text += full;
    feed(*vt, text);
    auto r = readScreenRows(*vt, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(),
              "rows exceed 1048576 byte limit or formatting failed: Ghostty output buffer is too small");
}

TEST(Utf8, CheckTextsAndLossyDecoding) {
    struct Case {
        std::string bytes;
        const char* error;  // nullptr: valid
        std::string lossy;
    };
    const Case cases[] = {
        {"plain é", nullptr, "plain é"},
        {"a\xff" "b", "invalid utf-8 sequence of 1 bytes from index 1", "a\xEF\xBF\xBD" "b"},
        {"ab\xe2\x82", "incomplete utf-8 byte sequence from index 2", "ab\xEF\xBF\xBD"},
        {"\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 0", "\xEF\xBF\xBDx"},
        {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    // A cut-off sequence followed by another byte counts as one 2-byte invalid sequence with one
    // replacement. An encoded surrogate fails at its first byte, so each of its three bytes gets
    // its own replacement.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
        auto r = checkUtf8(b);
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().what(), c.error);
        } else {
            EXPECT_TRUE(r);
        }
        EXPECT_EQ(utf8Lossy(b), c.lossy);
    }
}
