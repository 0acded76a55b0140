/*
 * Runs ensureLine over a table of files and checks each file's whole content afterwards.
 */
#include "cmd/kivd/user.h"

#include <gtest/gtest.h>

#include "common/fs.h"
#include "tests/harness/testroot.h"

TEST(EnsureLine, Table) {
    kivtest::TempDir dir("kivtest-lines");
    // The taken-gid case leaves the file unchanged although the name differs; the last case
    // appends because 1000 sits in the second field.
    struct { const char* name; const char* before; bool exists; std::string after; } cases[] = {
        {"missing file", "", false, "tarvik:x:1000:\n"},
        {"appends", "root:x:0:\n", true, "root:x:0:\ntarvik:x:1000:\n"},
        {"no final newline", "root:x:0:", true, "root:x:0:\ntarvik:x:1000:\n"},
        {"gid taken by another name", "root:x:0:\nstaff:x:1000:\n", true, "root:x:0:\nstaff:x:1000:\n"},
        {"id only in another field", "x:1000:0:\n", true, "x:1000:0:\ntarvik:x:1000:\n"},
    };
    for (auto& c : cases) {
        std::string path = dir / c.name;
        // The missing-file case writes nothing first, so ensureLine must create the file.
        if (c.exists) kivtest::writeFile(path, c.before);
        kivd::ensureLine(path, ":1000:", "tarvik:x:1000:\n");
        auto got = kiv::readFile(path);
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(*got, c.after) << c.name;
    }
}
