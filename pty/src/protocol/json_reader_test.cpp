/*
 * Tests for the JSON text reader, all checked through the exact failure texts it produces.
 * `parseJson` is tested on syntax faults and their line and column, on which kind each number
 * becomes, on the nesting limit and on keeping repeated keys. `readRecordText`, through a
 * one-field probe record, is tested on its skipper for unknown keys: it has no depth limit, gives
 * the same texts as the tree parser and runs in linear time.
 */
#include "protocol/json_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "protocol/json_fields.h"

namespace vantor::protocol {
namespace {

// Folds success and failure into one string, "ok" or the positioned text, so each case compares a
// single expected value.
std::string parse_error(std::string_view text) {
    auto r = parseJson(text);
    return r ? "ok" : r.error().text();
}

struct Case {
    std::string input;
    std::string want;
};

TEST(JsonReader, SyntaxFaultsWithPositions) {
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trux", "expected ident at line 1 column 4"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"fals", "EOF while parsing a value at line 1 column 4"},
        {"01", "invalid number at line 1 column 2"},
        {"-01", "invalid number at line 1 column 3"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+", "EOF while parsing a value at line 1 column 3"},
        {"1ex", "invalid number at line 1 column 3"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-x", "invalid number at line 1 column 2"},
        {"1e400", "number out of range at line 1 column 5"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\\q\"", "invalid escape at line 1 column 3"},
        {"\"\\", "EOF while parsing a string at line 1 column 2"},
        {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
        {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        {"\"\xe2\x82\"", "invalid unicode code point at line 1 column 4"},
        {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{,}", "key must be a string at line 1 column 2"},
        {"[,]", "expected value at line 1 column 2"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"x", "expected value at line 1 column 1"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"[1]]", "trailing characters at line 1 column 4"},
        {"{\"a\":1}\n\n  }", "trailing characters at line 3 column 3"},
        {"[\n1,\n]", "trailing comma at line 3 column 1"},
        {" \t\r\n[1, {\"a\": [null, true, false, \"\\u00e9\\ud83d\\ude00\"]}] \n", "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.input), c.want) << "input: " << c.input;
}

// The kind follows the value, not the spelling. 2^64 overflows U64 and -2^63-1 overflows I64, so
// both become F64. "-0" is F64 as well. 9007199254740993.0 is 2^53+1 and rounds to the even
// neighbour 2^53+2.
TEST(JsonReader, Numbers) {
    struct NumberCase {
        std::string input;
        JsonValue::Kind kind;
        std::string text;  // integer digits or float text
    };
    using K = JsonValue::Kind;
    const NumberCase cases[] = {
        {"0", K::U64, "0"},
        {"-0", K::F64, "-0.0"},
        {"-0.0", K::F64, "-0.0"},
        {"18446744073709551615", K::U64, "18446744073709551615"},
        {"18446744073709551616", K::F64, "1.8446744073709552e19"},
        {"-1", K::I64, "-1"},
        {"-9223372036854775808", K::I64, "-9223372036854775808"},
        {"-9223372036854775809", K::F64, "-9.223372036854776e18"},
        {"1e-400", K::F64, "0.0"},
        {"9007199254740993.0", K::F64, "9007199254740994.0"},
        {"80.0", K::F64, "80.0"},
        {"8e1", K::F64, "80.0"},
        {"1.5", K::F64, "1.5"},
        {"1E15", K::F64, "1000000000000000.0"},
        {"1e16", K::F64, "1e16"},
        {"0.00001", K::F64, "0.00001"},
        {"1e-6", K::F64, "1e-6"},
        {"123456789012345678901234567890", K::F64, "1.2345678901234568e29"},
        {"18446744073709551615.5", K::F64, "1.8446744073709552e19"},
        {"0e2147483648", K::F64, "0.0"},
        {"1e-2147483648", K::F64, "0.0"},
    };
    for (const auto& c : cases) {
        auto v = parseJson(c.input);
        ASSERT_TRUE(v) << c.input << ": " << v.error().text();
        EXPECT_EQ(v->kind(), c.kind) << c.input;
        // Integers are printed with to_string and floats through floatText, so float cases are
        // written exactly as floatText spells them, e.g. "1e16" or "80.0".
        std::string got = v->kind() == K::U64 ? std::to_string(v->u())
                          : v->kind() == K::I64 ? std::to_string(v->i())
                                              : floatText(v->f());
        EXPECT_EQ(got, c.text) << c.input;
    }
    // Checks the stored sign bit of -0 directly, beyond its printed text.
    EXPECT_TRUE(std::signbit(parseJson("-0")->f()));
    // An exponent past the int range fails only when the significand is non-zero. "0e2147483648"
    // and "1e-2147483648" above still give 0.0, while this one fails at column 12, the end of the
    // text.
    EXPECT_EQ(parse_error("1e2147483648"), "number out of range at line 1 column 12");
}

// Each '[' or '{' uses one level. 127 pass, and the 128th '[' fails at column 128. With the object
// around them, the 127 brackets end at column 5 + 127 = 132, where the limit is hit.
TEST(JsonReader, NestingLimit) {
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_EQ(parse_error(nested(127)), "ok");
    EXPECT_EQ(parse_error(nested(128)), "recursion limit exceeded at line 1 column 128");
    EXPECT_EQ(parse_error("{\"a\":" + nested(127) + "}"), "recursion limit exceeded at line 1 column 132");
}

// Objects stay vectors of members, so a repeated "b" keeps both entries in input order rather than
// the last one winning.
TEST(JsonReader, ObjectKeepsRepeatedKeysInOrder) {
    auto v = parseJson(R"({"b":1,"a":2,"b":"x"})");
    ASSERT_TRUE(v);
    ASSERT_EQ(v->o().size(), 3u);
    EXPECT_EQ(v->o()[0].first, "b");
    EXPECT_EQ(v->o()[1].first, "a");
    EXPECT_EQ(v->o()[2].second.s(), "x");
}

// A record of one field read from the text, to reach the skipper under its unknown keys.
JsonResult<std::string> readProbeRecord(std::string_view text) {
    // With a single key and an optional mask of 0, "name" is required. Any other key is passed to
    // the skipper, and the field index given to the callback is ignored because there is one
    // field.
    static constexpr std::string_view keys[] = {"name"};
    std::string name;
    TextReader r(text);
    auto res = readRecordText(r, {"struct Probe", keys, 0}, [&](size_t, TextReader& tr) {
        return readTextField(tr, name, "a string");
    });
    if (!res) return std::unexpected(res.error());
    // `readRecordText` stops after the record's closing bracket. `end()` then requires that only
    // blanks remain.
    if (auto e = r.end(); !e) return std::unexpected(e.error());
    return name;
}

TEST(JsonReader, SkipperHasNoDepthLimitAndSameTexts) {
    // 100000 levels is far past the 127 that `parseValue` allows. This passes only because unknown
    // values go through `skipValue`.
    std::string deep = std::string(100000, '[') + std::string(100000, ']');
    auto ok = readProbeRecord(R"({"x":)" + deep + R"(,"name":"n"})");
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(*ok, "n");

    // Each fault has the same text as in the `parseJson` cases, shifted by the 5 bytes of `{"x":`.
    // For example, "[1,]" fails at column 4 alone and at column 9 here. A repeated unknown "x" is
    // accepted, but a repeated "name" is a duplicate field. A missing field is reported at column
    // 7, where the record ends.
    const Case cases[] = {
        {R"({"x":[1,],"name":"n"})", "trailing comma at line 1 column 9"},
        {R"({"x":{"a":1,},"name":"n"})", "trailing comma at line 1 column 13"},
        {R"({"x":[1 2],"name":"n"})", "expected `,` or `]` at line 1 column 9"},
        {R"({"x":{"a" 1},"name":"n"})", "expected `:` at line 1 column 11"},
        {R"({"x":{"a":1 "b"},"name":"n"})", "expected `,` or `}` at line 1 column 13"},
        {R"({"x":{1:1},"name":"n"})", "key must be a string at line 1 column 7"},
        {R"({"x":01,"name":"n"})", "invalid number at line 1 column 7"},
        {R"({"x":"\ud800","name":"n"})", "unexpected end of hex escape at line 1 column 13"},
        {R"({"x":tru,"name":"n"})", "expected ident at line 1 column 9"},
        {R"({"x":[[]],"x":{},"name":"n"})", "ok"},
        {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
        {R"({"name":[1]})", "invalid type: sequence, expected a string at line 1 column 8"},
        {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
        {R"({"x":1})", "missing field `name` at line 1 column 7"},
        {R"(["n",1])", "trailing characters at line 1 column 6"},
        {R"(["n",])", "trailing comma at line 1 column 6"},
        {R"([])", "invalid length 0, expected struct Probe with 1 element at line 1 column 2"},
        {R"("n")", "invalid type: string \"n\", expected struct Probe at line 1 column 3"},
    };
    for (const auto& c : cases) {
        auto r = readProbeRecord(c.input);
        EXPECT_EQ(r ? "ok" : r.error().text(), c.want) << c.input;
    }
}

// The brackets never close, so the skipper must walk all of them before it fails.
TEST(JsonReader, SkipperTakesEightMebibytesOfBracketsInLinearTime) {
    std::string frame = R"({"x":)" + std::string(8 * 1024 * 1024, '[');
    auto start = std::chrono::steady_clock::now();
    auto r = readProbeRecord(frame);
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    // 8388613 is the 5 bytes of `{"x":` plus 8 * 1024 * 1024 brackets, that is, the end of the
    // text.
    EXPECT_EQ(r.error().text(), "EOF while parsing a list at line 1 column 8388613");
    // A loose bound that a linear walk stays far below. Work that grows with depth per bracket
    // would exceed it.
    EXPECT_LT(elapsed, std::chrono::seconds(20));
}

}  // namespace
}  // namespace vantor::protocol
