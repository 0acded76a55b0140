/*
 * Table-driven gtest cases for the text helpers, each comparing a function's output with an
 * expected value. Failure messages pass the input through quote so control bytes and invalid UTF-8
 * print readably.
 */
#include "common/text.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(Text, Quote) {
    struct { std::string in, want; } cases[] = {
        {"Pull", "\"Pull\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"tab\there\n", "\"tab\\there\\n\""},
        {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
        {"\xff", "\"\\xff\""},
        {"h\xC3\xA9llo", "\"h\xC3\xA9llo\""},
        {"\xE2\x80\xA8", "\"\\u2028\""},
    };
    for (auto& c : cases) EXPECT_EQ(kiv::quote(c.in), c.want) << c.in;
}

// 60s and 3600s show that zero minutes and seconds are still written once a larger unit appears.
TEST(Text, DurationText) {
    struct { std::chrono::nanoseconds d; std::string want; } cases[] = {
        {0s, "0s"}, {5s, "5s"}, {90s, "1m30s"}, {250ms, "250ms"}, {1500ms, "1.5s"},
        {60s, "1m0s"}, {3600s, "1h0m0s"}, {12us, "12µs"}, {100ns, "100ns"}, {-5s, "-5s"},
    };
    for (auto& c : cases) EXPECT_EQ(kiv::durationText(c.d), c.want);
}

// "5" fails because only a bare "0" may lack a unit; "s" fails for want of digits.
TEST(Text, ParseDuration) {
    struct { std::string in; bool ok; std::chrono::nanoseconds want; } cases[] = {
        {"30s", true, 30s}, {"1h", true, 3600s}, {"1m30s", true, 90s}, {"250ms", true, 250ms},
        {"0", true, 0s}, {"1.5s", true, 1500ms}, {"", false, 0s}, {"5", false, 0s}, {"s", false, 0s},
        {"1x", false, 0s},
    };
    for (auto& c : cases) {
        std::chrono::nanoseconds d{};
        EXPECT_EQ(kiv::parseDuration(c.in, d), c.ok) << c.in;
        if (c.ok) { EXPECT_EQ(d, c.want) << c.in; }
    }
}

TEST(Text, JsonReplacesInvalidUTF8) {
    nlohmann::json j = {{"ok", false}, {"error", std::string("bad \xff byte")}};
    // Keys come out sorted by nlohmann::json, so "error" precedes "ok" whatever the insertion
    // order.
    EXPECT_EQ(kiv::jsonText(j), "{\"error\":\"bad \xEF\xBF\xBD byte\",\"ok\":false}");
    // 12345678ns truncates to 12345 microseconds; dividing by 1000.0 rounds to the same double as
    // the literal 12.345.
    EXPECT_EQ(kiv::millis(12345678ns), 12.345);
}

TEST(Text, TrimSpace) {
    struct { std::string in, want; } cases[] = {
        {"", ""}, {" \t\n\v\f\r", ""}, {"\tport 8080\r\n", "port 8080"}, {"a b", "a b"},
    };
    // The returned view is compared against the expected std::string by content.
    for (auto& c : cases) EXPECT_EQ(kiv::trimSpace(c.in), c.want) << kiv::quote(c.in);
}

TEST(Text, SplitOnKeepsEmptyPieces) {
    struct { std::string in; std::vector<std::string> want; } cases[] = {
        {"", {""}}, {"a", {"a"}}, {"a/b", {"a", "b"}}, {"/a//b/", {"", "a", "", "b", ""}},
    };
    for (auto& c : cases) EXPECT_EQ(kiv::splitOn(c.in, '/'), c.want) << kiv::quote(c.in);
}

// One decoder serves every consumer: the valid set, and for an invalid sequence the length one
// replacement character stands for and whether the input merely ended early.
TEST(Text, DecodeUTF8) {
    // `bad` is the count of bytes one U+FFFD stands for; `incomplete` marks input that ended
    // inside a sequence that was valid so far.
    struct {
        std::string in;
        char32_t rune;
        size_t len, bad;
        bool incomplete;
    } cases[] = {
        {"a", 'a', 1, 0, false},
        {"\xC3\xA9", 0xE9, 2, 0, false},
        {"\xE2\x82\xAC", 0x20AC, 3, 0, false},
        {"\xF0\x9F\x98\x80", 0x1F600, 4, 0, false},
        {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, 0, false},
        {"\xC0\xAF", 0, 0, 1, false},          // overlong lead
        {"\xE0\x80\x80", 0, 0, 1, false},      // overlong
        {"\xED\xA0\x80", 0, 0, 1, false},      // surrogate
        {"\xF4\x90\x80\x80", 0, 0, 1, false},  // above U+10FFFF
        {"\xF5\x80", 0, 0, 1, false},
        {"\x80", 0, 0, 1, false},
        {"\xE2\x82x", 0, 0, 2, false},         // maximal subpart: the two good bytes
        {"\xF0\x9F\x98x", 0, 0, 3, false},
        {"\xE2", 0, 0, 1, true},
        {"\xF0\x9F\x98", 0, 0, 3, true},
    };
    for (auto& c : cases) {
        auto s = kiv::decodeUTF8(c.in, 0);
        EXPECT_EQ(s.rune, c.rune) << kiv::quote(c.in);
        EXPECT_EQ(s.len, c.len) << kiv::quote(c.in);
        EXPECT_EQ(s.bad, c.bad) << kiv::quote(c.in);
        EXPECT_EQ(s.incomplete, c.incomplete) << kiv::quote(c.in);
    }
    // validUTF8 replaces byte by byte, so the two-byte maximal subpart yields two U+FFFD rather
    // than one.
    EXPECT_EQ(kiv::validUTF8("a\xE2\x82x"), "a\xEF\xBF\xBD\xEF\xBF\xBDx");
}
