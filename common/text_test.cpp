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

TEST(Text, DurationText) {
    struct { std::chrono::nanoseconds d; std::string want; } cases[] = {
        {0s, "0s"}, {5s, "5s"}, {90s, "1m30s"}, {250ms, "250ms"}, {1500ms, "1.5s"},
        {60s, "1m0s"}, {3600s, "1h0m0s"}, {12us, "12µs"}, {100ns, "100ns"}, {-5s, "-5s"},
    };
    for (auto& c : cases) EXPECT_EQ(kiv::durationText(c.d), c.want);
}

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
    EXPECT_EQ(kiv::jsonText(j), "{\"error\":\"bad \xEF\xBF\xBD byte\",\"ok\":false}");
    EXPECT_EQ(kiv::millis(12345678ns), 12.345);
}

TEST(Text, TrimSpace) {
    struct { std::string in, want; } cases[] = {
        {"", ""}, {" \t\n\v\f\r", ""}, {"\tport 8080\r\n", "port 8080"}, {"a b", "a b"},
    };
    for (auto& c : cases) EXPECT_EQ(kiv::trimSpace(c.in), c.want) << kiv::quote(c.in);
}
