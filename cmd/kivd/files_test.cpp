/*
 * Checks within, Skipper and walkPaths against hand-written tables, with the walks run over a tree
 * in a temporary folder.
 */
#include "cmd/kivd/files.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "tests/harness/testroot.h"

using kivd::within;
using kivtest::TempDir;

TEST(Files, WithinAndSkipper) {
    struct Case {
        const char* path;
        const char* root;
        bool want;
    } cases[] = {
        {"/a/b", "/a", true}, {"/a", "/a", true}, {"/ab", "/a", false}, {"/a", "/", false},
        {"/", "/", true},     {"/a", "", true},   {"/a/", "/a", true},  {"/a", "/a/", false},
    };
    // "/a/" lies within "/a" because a slash follows the prefix, but "/a" is not within "/a/",
    // since within does no cleaning.
    for (const auto& c : cases) EXPECT_EQ(within(c.path, c.root), c.want) << c.path << " in " << c.root;

    // Keeping /proc/x keeps /proc and all of /proc/x, but /proc/xy is still skipped because
    // /proc/x is not a path prefix of it.
    kivd::Skipper skip({"/proc/x"}, {"/proc", "/tmp/skipme"});
    for (auto [path, want] : std::initializer_list<std::pair<const char*, bool>>{
             {"/proc/1", true}, {"/proc", false}, {"/proc/x", false}, {"/proc/x/y", false}, {"/proc/xy", true},
             {"/tmp/skipme/a", true}, {"/tmp/skipmex", false}, {"/etc", false}})
        EXPECT_EQ(skip(path), want) << path;
}

// Depth first, names in byte order, links listed and not followed, the limit across all trees.
TEST(Files, WalkPathsOrderAndLimits) {
    TempDir tmp("kivtest-walk");
    const std::string d = tmp.path();
    kivtest::writeFile(d + "/w/b", "");
    kivtest::writeFile(d + "/w/a", "");
    // Upper-case Z sorts before a in byte order, so x/Z and its file come before x/a.
    kivtest::writeFile(d + "/x/Z/1", "");
    // The link points back at the temporary root; it must be listed as a symlink and never walked
    // through.
    ASSERT_EQ(::symlink(d.c_str(), (d + "/x/link").c_str()), 0);
    kivtest::writeFile(d + "/x/a", "");
    auto paths = [](const kivd::WalkResult& r) {
        std::string s;
        for (const auto& e : r.entries) s += e.path + "(" + e.type + ") ";
        return s + (r.truncated ? "truncated" : "whole");
    };
    const std::string w = d + "/w", x = d + "/x";
    struct Case {
        std::vector<std::string> starts;
        long long limit;
        std::string want;
    } cases[] = {
        {{w}, 400000, w + "(dir) " + w + "/a(file) " + w + "/b(file) whole"},
        {{w}, 2, w + "(dir) " + w + "/a(file) truncated"},
        {{w}, 3, w + "(dir) " + w + "/a(file) " + w + "/b(file) whole"},
        {{w, x}, 3, w + "(dir) " + w + "/a(file) " + w + "/b(file) truncated"},
        {{w + "/", d + "/w/../x"}, 100,
         w + "/(dir) " + w + "/a(file) " + w + "/b(file) " + d + "/w/../x(dir) " + x + "/Z(dir) " + x + "/Z/1(file) " +
             x + "/a(file) " + x + "/link(symlink) whole"},
        {{d + "/none", w + "/a"}, 10, w + "/a(file) whole"},
        {{}, 10, "whole"},
    };
    // Limit 3 over w alone ends whole because no fourth path is ever met. Over w and x, the start
    // x is that fourth path and marks the walk truncated.
    for (const auto& c : cases) EXPECT_EQ(paths(kivd::walkPaths(c.starts, c.limit)), c.want);
}
