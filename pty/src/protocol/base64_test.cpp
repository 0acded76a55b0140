/*
 * Tests the strict Base64 codec: round trips for each input length modulo 3, and exact error texts
 * for every non-canonical or malformed input.
 */
#include "protocol/base64.h"

#include <gtest/gtest.h>

namespace vantor::protocol {
namespace {

TEST(Base64, RoundTripsEveryTailLength) {
    // Covers inputs of 0, 1, 2, 3 and 4 bytes, and bytes 0 and 255.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\0\xff\x10", 3), "AP8Q"},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(base64Encode(plain), encoded);
        auto back = base64Decode(encoded);
        ASSERT_TRUE(back) << encoded;
        EXPECT_EQ(std::string(back->begin(), back->end()), plain);
    }
}

TEST(Base64, RefusesAllButTheCanonicalForm) {
    // Offsets count from 0 over the whole text; "Zg" fails on padding, 2 symbols with no padding
    // not being a multiple of 4, while "!m9v\n" names the stray last byte before the bad first
    // one.
    const std::pair<const char*, const char*> cases[] = {
        {"!!!!", "Invalid symbol 33, offset 0."},
        {"Zg", "Invalid padding"},               {"Zg=", "Invalid padding"},  {"Zm9", "Invalid padding"},
        {"Z", "Invalid input length: 1"},        {"Zm9vY", "Invalid input length: 5"},
        {"Zh==", "Invalid last symbol 104, offset 1."}, {"Zm9=", "Invalid last symbol 57, offset 2."},
        {"Z===", "Invalid symbol 61, offset 1."}, {"====", "Invalid symbol 61, offset 0."},
        {"Zg==Zg==", "Invalid symbol 61, offset 2."}, {"Zg=A", "Invalid symbol 61, offset 2."},
        {"Zm9v!A==", "Invalid symbol 33, offset 4."}, {"Zm 9", "Invalid symbol 32, offset 2."},
        {"Zm9vY===", "Invalid symbol 61, offset 5."},
        {"!m9v\n", "Invalid symbol 10, offset 4."},  // a stray last byte is named first
        {"Zg===", "Invalid symbol 61, offset 2."},
    };
    for (const auto& [text, error] : cases) {
        auto r = base64Decode(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().what(), error) << text;
    }
}

}  // namespace
}  // namespace vantor::protocol
