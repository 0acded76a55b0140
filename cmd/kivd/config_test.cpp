/*
 * Tests parseConfig's defaults, its number parsing and its baseEnv filtering. It also checks that
 * loadConfig keeps the last PATH entry as ownPath when the environment carries two.
 */
#include "cmd/kivd/config.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "cmd/kivd/exec.h"

using namespace std::chrono_literals;

TEST(Config, DefaultsAndParsing) {
    auto c = kivd::parseConfig({"KIVD_TOKEN=t", "PATH=/bin", "KIVD_INIT_CHILD=1", "KIVD_UNKNOWN=x", "HOME=/h"});
    EXPECT_EQ(c.token, "t");
    EXPECT_EQ(c.listen, "0.0.0.0:7777");
    EXPECT_EQ(c.uid, 0);
    EXPECT_EQ(c.home, "/root");
    EXPECT_EQ(c.root, "/");
    EXPECT_EQ(c.idle, 0ns);
    // Every KIVD_ entry stays out of the commands' base environment, unknown ones included.
    EXPECT_EQ(c.baseEnv, (std::vector<std::string>{"PATH=/bin", "HOME=/h"}));

    // Each case sets uid, gid and idle together. A non-number, an empty value, "0", a negative
    // minute count or a 20-digit number past the int64 range all give 0, while ids accept a sign.
    struct { std::string uid, idle; int64_t wantUid; std::chrono::nanoseconds wantIdle; } cases[] = {
        {"1000", "1", 1000, 1min}, {"abc", "0", 0, 0ns}, {"", "-5", 0, 0ns}, {"+7", "", 7, 0ns},
        {"-3", "x", -3, 0ns}, {"99999999999999999999", "90", 0, 90min},
    };
    for (auto& k : cases) {
        auto cfg = kivd::parseConfig({"KIVD_UID=" + k.uid, "KIVD_GID=" + k.uid, "KIVD_IDLE_EXIT=" + k.idle});
        EXPECT_EQ(cfg.uid, k.wantUid) << k.uid;
        EXPECT_EQ(cfg.gid, k.wantUid) << k.uid;
        EXPECT_EQ(cfg.idle, k.wantIdle) << k.idle;
    }
}

extern char** environ;

// An image's PATH comes first, a PATH the host adds later: kivd looks programs up in the one commands get.
TEST(Config, OwnPathIsTheCommandsPath) {
    std::vector<std::string> block = {"PATH=/image/bin", "KIVD_TOKEN=t", "PATH=/host/bin:/bin"};
    std::vector<char*> ptrs;
    for (auto& e : block) ptrs.push_back(e.data());
    ptrs.push_back(nullptr);
    char** saved = environ;
    // environ points at the test's own block while loadConfig runs, so unsetenv and the token
    // scrub act on the test's strings. The saved block is restored before the checks.
    environ = ptrs.data();
    auto cfg = kivd::loadConfig();
    environ = saved;

    EXPECT_EQ(kivd::ownPath(), "/host/bin:/bin");
    auto env = kivd::commandEnv({}, cfg);
    EXPECT_NE(std::find(env.begin(), env.end(), "PATH=/host/bin:/bin"), env.end());
    EXPECT_EQ(kivd::envValue({"A=1", "AB=2", "A=3"}, "A"), "3");
}
