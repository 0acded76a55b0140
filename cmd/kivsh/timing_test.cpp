/*
 * Checks the exact text timingLine produces: the key order, whole numbers written without a
 * fraction, and the optional keys appearing only once they are non-zero or true.
 */
#include "cmd/kivsh/timing.h"

#include <gtest/gtest.h>

namespace kivsh {
namespace {

TEST(TimingLine, KeysOrderAndNumbers) {
    Timing t;
    t.T = 1700000000123;
    t.connectMs = 0.25;
    t.daemonMs = 12.345;
    t.totalMs = 40;
    t.code = 3;
    EXPECT_EQ(timingLine(t), R"({"t":1700000000123,"connect_ms":0.25,"daemon_ms":12.345,"total_ms":40,"code":3})");
    t.firstMs = 1.5;
    t.waitedMs = 2;
    t.fallback = true;
    // Unlike first_byte_ms and waited_ms, connect_ms is written even when it is 0.
    t.connectMs = 0;
    EXPECT_EQ(timingLine(t), R"({"t":1700000000123,"connect_ms":0,"first_byte_ms":1.5,"daemon_ms":12.345,)"
                             R"("waited_ms":2,"total_ms":40,"code":3,"fallback":true})");
}

}  // namespace
}  // namespace kivsh
