/*
 * Checks splitWords against a table of inputs and the words each must give, then checks that every
 * input left open fails with the same "missing closing quote" text.
 */
#include "words.h"

#include <gtest/gtest.h>

namespace vantor::cli {
namespace {

TEST(SplitWords, QuotesLikeAShellWithoutExpansion) {
    using Words = std::vector<std::string>;
    const std::pair<const char*, Words> cases[] = {
        {"", {}},
        {"  \t ", {}},
        {"bash -l", {"bash", "-l"}},
        {"  a\t\tb  ", {"a", "b"}},
        {"'a b' c", {"a b", "c"}},
        {"'it''s'", {"its"}},
        {"a'b'c\"d\"", {"abcd"}},
        {"''", {""}},
        {"\"\" x", {"", "x"}},
        {R"("a\$b\`c\"d\\e\nf")", {R"(a$b`c"d\e\nf)"}},
        {R"('a\b')", {R"(a\b)"}},
        {R"(a\ b \'c)", {"a b", "'c"}},
        {"echo $HOME ~ *", {"echo", "$HOME", "~", "*"}},
        {"a #comment 'unclosed", {"a"}},
        {"a#b", {"a#b"}},
        {"#all", {}},
    };
    for (const auto& [text, words] : cases) {
        auto r = splitWords(text);
        ASSERT_TRUE(r) << text;
        EXPECT_EQ(*r, words) << text;
    }
    // The third input ends in an escaped quote, so its double quote never closes; the fourth ends
    // in a lone backslash.
    for (const char* open : {"'abc", "\"abc", "a \"b\\\"", "x\\"}) {
        auto r = splitWords(open);
        ASSERT_FALSE(r) << open;
        EXPECT_EQ(r.error().what(), "missing closing quote");
    }
}

}  // namespace
}  // namespace vantor::cli
