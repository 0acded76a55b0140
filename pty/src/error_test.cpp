/*
 * Checks that wrapping a failed OS result with context puts the context text in message(), joins
 * the whole chain outer to inner with ": " in the alternate form, and keeps the errno and the Os
 * kind, while a success passes through untouched.
 */
#include "error.h"

#include <gtest/gtest.h>

namespace vantor {
namespace {

Result<int> failing_read() { return fail_os(ECONNRESET); }

TEST(Error, ChainAndAlternateForm) {
    auto r = with_context(failing_read(), "vantor-pty registration is unavailable");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "vantor-pty registration is unavailable");
    EXPECT_EQ(r.error().alternate(), "vantor-pty registration is unavailable: Connection reset by peer (os error 104)");
    EXPECT_EQ(r.error().os_error(), ECONNRESET);
    EXPECT_EQ(r.error().kind(), Error::Kind::Os);

    Error e = Error("inner").context("middle").context("outer");
    EXPECT_EQ(e.alternate(), "outer: middle: inner");
    EXPECT_EQ(e.chain().size(), 3u);
    EXPECT_EQ(Error::os(EPIPE).alternate(), "Broken pipe (os error 32)");
    EXPECT_EQ(with_context(Result<int>(5), "unused").value(), 5);
}

}  // namespace
}  // namespace vantor
