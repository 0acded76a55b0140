#include "protocol/json_writer.h"

#include <gtest/gtest.h>

namespace vantor::protocol {
namespace {

// The writer checks whole words for bytes to escape; each such byte at each place in a word, and in
// the tail after the last whole word, must still be escaped.
TEST(JsonWriter, EscapesAtEveryPlace) {
    const std::string specials[] = {"\"", "\\", std::string(1, '\0'), "\x1f", "\n", "\t"};
    for (size_t len : {1u, 7u, 8u, 9u, 16u, 19u}) {
        for (size_t at = 0; at < len; ++at) {
            for (const std::string& special : specials) {
                std::string s(len, 'a');
                s.replace(at, 1, special);
                s[0] = s[0] == 'a' ? '\xc3' : s[0];  // bytes above ASCII pass as they are
                std::string expected;
                appendJsonString(expected, s);
                JsonWriter w;
                w.string(s);
                EXPECT_EQ(w.text(), expected) << len << " " << at;
            }
        }
    }
    JsonWriter w;
    w.beginObject();
    w.key("a\"b");
    w.string("0123456789abcdef");
    w.key("c");
    w.u64(18446744073709551615ull);
    w.endObject();
    EXPECT_EQ(w.text(), R"({"a\"b":"0123456789abcdef","c":18446744073709551615})");
}

}  // namespace
}  // namespace vantor::protocol
