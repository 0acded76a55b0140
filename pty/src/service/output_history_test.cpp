/*
 * Checks OutputHistory against tables of chunked appends, covering wrap-around, chunks longer than
 * the limit and a zero limit. It also checks sliceOutputHistory's offsets, its truncation flag and
 * its beyond-tail error.
 */
#include <gtest/gtest.h>

#include <string>

#include "service/output_history.h"

using namespace vantor::service;

namespace {
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }
void append(OutputHistory& h, const std::string& s) { h.append({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); }
}  // namespace

TEST(OutputHistory, KeepsLastLimitBytesAcrossWrap) {
    struct Case {
        uint64_t limit;
        std::vector<std::string> chunks;
        std::string kept;
    };
    // In the third case the last chunk equals the limit, so it replaces everything kept.
    const Case cases[] = {
        {8, {"abc", "defgh", "ij"}, "cdefghij"},
        {8, {"0123456789ABCDEF"}, "89ABCDEF"},
        {5, {"ab", "cd", "ef", "gh", "ijklm"}, "ijklm"},
        {100, {"hello", " ", "world"}, "hello world"},
        {0, {"abc", "def"}, ""},
    };
    for (const auto& c : cases) {
        OutputHistory h(c.limit);
        uint64_t total = 0;
        for (const auto& chunk : c.chunks) {
            append(h, chunk);
            total += chunk.size();
            EXPECT_EQ(h.outputTail(), total);
            // After every append, the kept bytes end exactly at the tail.
            EXPECT_EQ(h.outputHead(), total - h.size());
        }
        EXPECT_EQ(text(h.copyFrom(0)), c.kept);
    }
}

TEST(OutputHistory, Slices) {
    OutputHistory h(4);
    append(h, "abcdef");  // keeps "cdef" from offset 2
    auto s = sliceOutputHistory(h, 0);
    ASSERT_TRUE(s);
    EXPECT_EQ(text(s->data), "cdef");
    EXPECT_EQ(s->availableOffset, 2u);
    EXPECT_EQ(s->endOffset, 6u);
    EXPECT_TRUE(s->truncated);
    s = sliceOutputHistory(h, 4);
    EXPECT_EQ(text(s->data), "ef");
    EXPECT_FALSE(s->truncated);
    s = sliceOutputHistory(h, 6);
    EXPECT_TRUE(s->data.empty());
    EXPECT_FALSE(s->truncated);
    EXPECT_EQ(sliceOutputHistory(h, 7).error().what(), "requested offset 7 is beyond tail 6");

    OutputHistory none(0);
    append(none, "xyz");
    EXPECT_EQ(none.outputHead(), 3u);
    // With limit 0, head equals tail at 3: offset 3 is current, while offset 1 is already gone.
    EXPECT_FALSE(sliceOutputHistory(none, 3)->truncated);
    auto old = sliceOutputHistory(none, 1);
    EXPECT_TRUE(old->data.empty());
    EXPECT_TRUE(old->truncated);
}
