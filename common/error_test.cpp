/*
 * Checks that an Error chain keeps its outermost text apart from the joined message, and keeps the
 * errno and kind of the innermost cause as contexts are added; it also checks the texts built by
 * the OS error helpers.
 */
#include "common/error.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

Result<int> failingRead() { return failNumberedOs(ECONNRESET); }

TEST(Error, ChainKeepsOutermostJoinedErrnoAndKind) {
    // withContext puts a single text in front of the cause, so outermost() returns only that text
    // while what() joins it to the cause.
    auto r = withContext(failingRead(), "vantor-pty registration is unavailable");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outermost(), "vantor-pty registration is unavailable");
    EXPECT_EQ(r.error().what(), "vantor-pty registration is unavailable: Connection reset by peer (os error 104)");
    EXPECT_EQ(r.error().err, ECONNRESET);

    Error e = Error("inner", ErrorKind::OverLimit).context("middle").context("outer");
    EXPECT_EQ(e.what(), "outer: middle: inner");
    EXPECT_EQ(e.outermost(), "outer");
    EXPECT_EQ(e.kind, ErrorKind::OverLimit);
    EXPECT_EQ(Error("alone").outermost(), "alone");

    // A context text that itself holds ": " is still the outermost text as a whole.
    Error w = wrap("open a: b", sysError(ENOENT));
    EXPECT_EQ(w.what(), "open a: b: no such file or directory");
    EXPECT_EQ(w.outermost(), "open a: b");
    EXPECT_EQ(w.err, ENOENT);

    // The numbered form keeps the OS text's capital letter, whereas osError lowers the first
    // letter through errnoText.
    EXPECT_EQ(numberedOsError(EPIPE).what(), "Broken pipe (os error 32)");
    EXPECT_EQ(osError("open", "/x", ENOENT).what(), "open /x: no such file or directory");
    // On success withContext passes the value through and ignores the context text.
    EXPECT_EQ(withContext(Result<int>(5), "unused").value(), 5);
}

}  // namespace
}  // namespace kiv
