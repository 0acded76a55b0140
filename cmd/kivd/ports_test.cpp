/*
 * Table-driven tests of the port helpers: decoding the kernel's hex addresses, keeping only
 * listening rows of a tcp6 table, choosing one address per port, ranking addresses, ordering dial
 * targets and encoding listeners as JSON. Each case names its input in the failure output so a
 * failing row can be found.
 */
#include "cmd/kivd/ports.h"

#include <gtest/gtest.h>

using proto::Listener;

namespace {

// The 32-digit cases show the per-word byte swap: "B80D0120" becomes 20 01 0D B8, the start of
// 2001:db8, and a mapped address prints dotted.
TEST(Ports, ProcIPDecodesTheKernelsWordOrder) {
    struct Case {
        const char* hex;
        const char* want;  // nullptr: "bad address"
    } cases[] = {
        {"0100007F", "127.0.0.1"},
        {"00000000", "0.0.0.0"},
        {"0500000A", "10.0.0.5"},
        {"00000000000000000000000000000000", "::"},
        {"00000000000000000000000001000000", "::1"},
        {"0000000000000000FFFF00000100007F", "127.0.0.1"},  // IPv4-mapped
        {"0000000000000000FFFF000000000000", "0.0.0.0"},
        {"B80D0120000000000000000001000000", "2001:db8::1"},
        {"0100007", nullptr},
        {"0100007G", nullptr},
        {"", nullptr},
        {"0100007F00", nullptr},
    };
    // The failing cases cover a seven-digit, a non-hex, an empty and a ten-digit input; each must
    // report exactly "bad address".
    for (const auto& c : cases) {
        auto r = kivd::procIP(c.hex);
        if (c.want) {
            ASSERT_TRUE(r) << c.hex;
            EXPECT_EQ(*r, c.want) << c.hex;
        } else {
            ASSERT_FALSE(r) << c.hex;
            EXPECT_EQ(r.error().msg, "bad address");
        }
    }
}

TEST(Ports, ParseProcNetKeepsOnlyListeningSockets) {
    const char* tcp6 =
        "  sl  local_address                         remote_address                        st tx_queue rx_queue\n"
        "   0: 00000000000000000000000000000000:0BB8 00000000000000000000000000000000:0000 0A 00000000:00000000\n"
        "   1: 0000000000000000FFFF00000100007F:1388 00000000000000000000000000000000:0000 0A 00000000:00000000\n"
        "   2: 00000000000000000000000001000000:1F90 00000000000000000000000001000000:D431 01 00000000:00000000\n"
        "   3: 00000000000000000000000001000000:0000 00000000000000000000000000000000:0000 0A 00000000:00000000\n"
        "   4: 00000000000000000000000001000000:1F91 00000000000000000000000000000000:0000 06\n"
        "   5: nocolon 0 0A\n"
        "   6: 0100007F:XYZ 0 0A\n"
        "   7: 0100007F:10000 0 0A\n"
        "   8: ZZ:0050 0 0A\n"
        "   9: 00000000000000000000000001000000:0050\n"
        "  10: 00000000000000000000000001000000:0051 00000000000000000000000000000000:0000 0A";
    std::vector<Listener> want = {{3000, "::"}, {5000, "127.0.0.1"}, {81, "::1"}};
    EXPECT_EQ(kivd::parseProcNet(tcp6), want);
    EXPECT_TRUE(kivd::parseProcNet("").empty());
    // A single line is taken as the heading, so even a valid listening row yields nothing.
    EXPECT_TRUE(kivd::parseProcNet("   0: 0100007F:0050 00000000:0000 0A\n").empty());  // the heading line
}

TEST(Ports, PickListenersKeepsTheBestAddressPerPort) {
    struct Case {
        const char* name;
        std::vector<Listener> found;
        int own;
        std::vector<Listener> want;
    } cases[] = {
        {"both families", {{3000, "0.0.0.0"}, {3000, "::"}}, 0, {{3000, "0.0.0.0"}}},
        {"loopback over others", {{5000, "10.0.0.5"}, {5000, "127.0.0.1"}}, 0, {{5000, "127.0.0.1"}}},
        {"unspecified over loopback", {{5000, "::1"}, {5000, "::"}}, 0, {{5000, "::"}}},
        {"first of equal rank", {{80, "127.0.0.2"}, {80, "::1"}}, 0, {{80, "127.0.0.2"}}},
        {"own port hidden", {{7777, "127.0.0.1"}, {22, "0.0.0.0"}}, 7777, {{22, "0.0.0.0"}}},
        {"sorted by port", {{9000, "::1"}, {80, "10.1.1.1"}, {443, "::"}}, 0, {{80, "10.1.1.1"}, {443, "::"}, {9000, "::1"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(kivd::pickListeners(c.found, c.own), c.want) << c.name;
}

TEST(Ports, AddrRank) {
    struct Case {
        const char* addr;
        int rank;
    } cases[] = {{"0.0.0.0", 0}, {"::", 0}, {"127.0.0.1", 1}, {"127.9.9.9", 1}, {"::1", 1},
                 {"10.0.0.5", 2}, {"fe80::1", 2}, {"::ffff:127.0.0.1", 2}, {"localhost", 3}, {"", 3}};
    for (const auto& c : cases) EXPECT_EQ(kivd::addrRank(c.addr), c.rank) << c.addr;
}

TEST(Ports, DialTargets) {
    using V = std::vector<std::string>;
    EXPECT_EQ(kivd::dialTargets(3000, {{3000, "0.0.0.0"}}), (V{"127.0.0.1:3000", "[::1]:3000"}));
    EXPECT_EQ(kivd::dialTargets(3000, {{3000, "::"}}), (V{"127.0.0.1:3000", "[::1]:3000"}));
    // Only the listener on the asked port counts; the one on port 80 is ignored.
    EXPECT_EQ(kivd::dialTargets(8080, {{80, "10.0.0.9"}, {8080, "10.0.0.5"}}),
              (V{"10.0.0.5:8080", "127.0.0.1:8080", "[::1]:8080"}));
    // A listener on ::1 puts "[::1]:9" first, and the loopback fallbacks follow without repeating
    // it.
    EXPECT_EQ(kivd::dialTargets(9, {{9, "::1"}}), (V{"[::1]:9", "127.0.0.1:9"}));
    EXPECT_EQ(kivd::dialTargets(9, {{9, "not an address"}}), (V{"127.0.0.1:9", "[::1]:9"}));
    EXPECT_EQ(kivd::dialTargets(4000, {}), (V{"127.0.0.1:4000", "[::1]:4000"}));
}

TEST(Ports, ListenerJSON) {
    EXPECT_EQ(proto::encodeListeners({}), "[]");
    EXPECT_EQ(proto::encodeListeners({{3000, "0.0.0.0"}, {8080, "::1"}}),
              R"([{"port":3000,"addr":"0.0.0.0"},{"port":8080,"addr":"::1"}])");
}

}  // namespace
