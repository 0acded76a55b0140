/*
 * Table tests for cleanPath, including ".." held at "/" and kept on relative paths, and for
 * pathEntries keeping empty entries.
 */
#include "common/path.h"

#include <gtest/gtest.h>

TEST(Path, CleanPath) {
    struct { std::string in, want; } cases[] = {
        {"", "."},         {"/", "/"},       {"//a//b/", "/a/b"}, {"./a/./b", "a/b"},
        {"/a/../..", "/"}, {"a/..", "."},    {"../a/../..", "../.."}, {"/a/b/../c", "/a/c"},
    };
    for (auto& c : cases) EXPECT_EQ(kiv::cleanPath(c.in), c.want) << c.in;
}

TEST(Path, PathEntries) {
    using V = std::vector<std::string>;
    EXPECT_EQ(kiv::pathEntries(""), V{""});
    EXPECT_EQ(kiv::pathEntries("/bin"), V{"/bin"});
    EXPECT_EQ(kiv::pathEntries("/a::/b:"), (V{"/a", "", "/b", ""}));
}
