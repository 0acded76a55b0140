/*
 * Checks that exitCode accepts only integer codes from 0 to 255 in a JSON object. It also checks
 * dialTCP's error texts for IPv4, bracketed IPv6 and an out-of-range port.
 */
#include "cmd/kivsh/remote.h"

#include "tests/support/kivsh_standin.h"

#include <gtest/gtest.h>

namespace kivsh {
namespace {

TEST(ExitCode, OnlyWholeCodesFrom0To255) {
    struct Case {
        std::string payload;
        // Payloads marked -1 must be refused.
        int want;  // -1: refused
    } cases[] = {
        {R"({"code":0,"ms":1.5})", 0},
        {R"({"code":130,"signal":"interrupt","ms":2,"waited_ms":1})", 130},
        {R"({"code":255,"ms":0})", 255},
        {R"({"code":256,"ms":0})", -1},
        {R"({"code":-1,"ms":0})", -1},
        {R"({"code":"3","ms":0})", -1},
        {R"({"code":3.5,"ms":0})", -1},
        {R"({"code":1e30})", -1},
        {R"({"ms":1})", -1},
        {R"([0])", -1},
        {"", -1},
        {R"({"code":0} trailing)", -1},
    };
    for (const Case& c : cases) {
        auto got = exitCode(c.payload);
        if (c.want < 0) {
            EXPECT_FALSE(got) << c.payload;
        } else {
            // ASSERT here because dereferencing a failed result would be invalid; refusals use
            // EXPECT so every case runs.
            ASSERT_TRUE(got) << c.payload << ": " << got.error().msg;
            EXPECT_EQ(*got, c.want) << c.payload;
        }
    }
}

TEST(DialTCP, ErrorTexts) {
    // The expected texts need a refused connect on this port.
    int port = testing::closedPort();
    std::string p = std::to_string(port);
    struct Case {
        std::string host;
        int64_t port;
        std::string want;
    } cases[] = {
        {"127.0.0.1", port, "dial tcp 127.0.0.1:" + p + ": connect: connection refused"},
        {"::1", port, "dial tcp [::1]:" + p + ": connect: connection refused"},
        {"127.0.0.1", 70000, "dial tcp: address 70000: invalid port"},
    };
    for (const Case& c : cases) {
        auto fd = dialTCP(c.host, c.port, std::chrono::seconds(3));
        ASSERT_FALSE(fd) << c.host;
        EXPECT_EQ(fd.error().msg, c.want);
    }
}

}  // namespace
}  // namespace kivsh
