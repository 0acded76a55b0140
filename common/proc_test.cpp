/*
 * Tests statFields and cmdlineWords on literal text, then follows a spawned sleep through
 * childrenOf, readCmdline and processState: a running child, a zombie after SIGKILL, and gone
 * after waitpid.
 */
#include "common/proc.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/spawn.h"

namespace {

TEST(Proc, StatFieldsFollowTheLastParenthesis) {
    struct {
        std::string stat;
        std::vector<std::string> want;
    } cases[] = {
        {"12 (sh) S 1 12 12 0", {"S", "1", "12", "12", "0"}},
        {"12 (a) b) R 7 8\n", {"R", "7", "8"}},
        {"12 (x)) Z 3 4", {"Z", "3", "4"}},
        {"12 (no close", {}},
        {"", {}},
    };
    for (auto& c : cases) {
        auto f = kiv::statFields(c.stat);
        // The views are copied into strings so they compare with the expected vector.
        EXPECT_EQ(std::vector<std::string>(f.begin(), f.end()), c.want) << c.stat;
    }
}

TEST(Proc, CmdlineWords) {
    using V = std::vector<std::string>;
    // Built with an explicit length so the embedded NULs are kept.
    EXPECT_EQ(kiv::cmdlineWords(std::string("a\0b c\0", 6)), (V{"a", "b c"}));
    EXPECT_EQ(kiv::cmdlineWords(std::string("a\0\0b", 4)), (V{"a", "", "b"}));
    EXPECT_EQ(kiv::cmdlineWords(""), V{});
}

TEST(Proc, ChildrenStateAndCmdlineOfARealProcess) {
    kiv::SpawnOptions o;
    o.program = "/bin/sleep";
    o.argv = {"/bin/sleep", "30"};
    auto pid = kiv::spawn(o);
    ASSERT_TRUE(pid);
    auto kids = kiv::childrenOf(::getpid());
    ASSERT_TRUE(kids);
    EXPECT_NE(std::find(kids->begin(), kids->end(), *pid), kids->end());
    // The new command line shows only once exec has set it up, a moment after spawn returned.
    std::optional<std::vector<std::string>> args;
    // Polls up to 500 times, 2 ms apart, until the command line can be read and is not empty.
    for (int i = 0; i < 500 && (!(args = kiv::readCmdline(*pid)) || args->empty()); ++i) ::usleep(2000);
    EXPECT_EQ(args, (std::vector<std::string>{"/bin/sleep", "30"}));
    ::kill(*pid, SIGKILL);
    // A killed child stays a zombie ('Z') until it is reaped.
    for (int i = 0; i < 500 && kiv::processState(*pid) != 'Z'; ++i) ::usleep(2000);
    EXPECT_EQ(kiv::processState(*pid), 'Z');
    ::waitpid(*pid, nullptr, 0);
    // Once reaped, stat cannot be read (0), and childrenOf finds no task folder, so it gives an
    // empty list rather than nullopt.
    EXPECT_EQ(kiv::processState(*pid), 0);
    EXPECT_EQ(kiv::childrenOf(*pid), std::vector<pid_t>{});
}

}  // namespace
