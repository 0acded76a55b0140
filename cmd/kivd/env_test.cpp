/*
 * Tests commandEnv, parseSignal and lookPath. The table test runs commandEnv over several configs
 * and request maps, checks selected variables and that no KIVD_ name survives. The ordering test
 * compares the exact output sequence, and the path test builds folders of scripts in a temporary
 * directory.
 */
#include <gtest/gtest.h>

#include <csignal>

#include "cmd/kivd/config.h"
#include "cmd/kivd/exec.h"
#include "tests/harness/testroot.h"

namespace {

// Returns "<unset>" for a missing name so a case can expect absence through that text; the first
// matching entry wins.
std::string value(const std::vector<std::string>& env, const std::string& name) {
    for (const auto& e : env)
        if (e.starts_with(name + "=")) return e.substr(name.size() + 1);
    return "<unset>";
}

}  // namespace

TEST(CommandEnv, Table) {
    kivtest::TempDir dir("kivtest-env");
    // Exercises the file parser: a comment, surrounding spaces trimmed to leave "a = b", quotes
    // kept, lines with an empty name or no '=' skipped, and both KIVD_ variables.
    kivtest::writeFile(dir / "env",
                       "# comment\n"
                       "  FROM_FILE=a = b  \n"
                       "QUOTED=\"kept\"\n"
                       "=skipped\n"
                       "noequals\n"
                       "KIVD_CHOWN_DIRS=/x\n"
                       "KIVD_PATH_PREFIX=/pre\n");
    // In "env file then request", PATH becomes /p:/pre:/base, built from base /base, the file's
    // prefix /pre and then pathPre /p; the request's QUOTED replaces the file's value, and its
    // KIVD_CHOWN_DIRS is removed.
    struct Case {
        const char* name;
        std::vector<std::string> base;
        std::map<std::string, std::string> req;
        int64_t uid;
        std::string envFile, pathPre;
        std::map<std::string, std::string> want;
    } cases[] = {
        {"defaults", {"TERM=xterm", "=bad", "noeq"}, {}, 0, "", "",
         {{"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}, {"USER", "root"}, {"LOGNAME", "root"},
          {"HOME", "/home/u"}, {"TERM", "xterm"}}},
        {"request PATH and KIVD_PATH", {"PATH=/base"}, {{"PATH", "/x"}}, 1000, "", "/p",
         {{"PATH", "/p:/x"}, {"USER", "tarvik"}, {"LOGNAME", "tarvik"}}},
        {"env file then request", {"PATH=/base"}, {{"QUOTED", "req"}, {"KIVD_CHOWN_DIRS", "/y"}}, 0, dir / "env", "/p",
         {{"FROM_FILE", "a = b"}, {"QUOTED", "req"}, {"KIVD_CHOWN_DIRS", "<unset>"}, {"KIVD_PATH_PREFIX", "<unset>"},
          {"PATH", "/p:/pre:/base"}}},
        {"empty prefix", {"PATH=/base"}, {{"KIVD_PATH_PREFIX", ""}}, 0, "", "",
         {{"PATH", "/base"}, {"KIVD_PATH_PREFIX", "<unset>"}}},
        {"missing env file", {"PATH=/base"}, {}, 0, dir / "nope", "", {{"PATH", "/base"}}},
    };
    for (const auto& c : cases) {
        kivd::Config cfg;
        cfg.home = "/home/u";
        cfg.uid = c.uid;
        cfg.baseEnv = c.base;
        cfg.envFile = c.envFile;
        cfg.pathPre = c.pathPre;
        auto env = kivd::commandEnv(c.req, cfg);
        for (const auto& [k, v] : c.want) EXPECT_EQ(value(env, k), v) << c.name << ": " << k;
        // No KIVD_ control variable may reach a command in any case.
        for (const auto& e : env) EXPECT_FALSE(e.starts_with("KIVD_")) << c.name << ": " << e;
    }
}

TEST(CommandEnv, KeepsFirstPlaceOfEachName) {
    kivd::Config cfg;
    cfg.home = "/h";
    cfg.baseEnv = {"B=1", "HOME=/old", "A=2"};
    // B keeps the first slot with the request's value 3, HOME keeps the second with cfg.home, and
    // USER, LOGNAME and the default PATH are appended in the order they are set.
    auto env = kivd::commandEnv({{"B", "3"}}, cfg);
    EXPECT_EQ(env, (std::vector<std::string>{"B=3", "HOME=/h", "A=2", "USER=root", "LOGNAME=root",
                                             "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}));
}

TEST(ParseSignal, Names) {
    // "usr1", the empty name and a bare "SIG" all fall through to SIGTERM.
    struct { const char* name; int want; } cases[] = {
        {"INT", SIGINT}, {"sigint", SIGINT}, {"Int", SIGINT}, {"SIGHUP", SIGHUP}, {"quit", SIGQUIT},
        {"KILL", SIGKILL}, {"usr1", SIGTERM}, {"", SIGTERM}, {"SIG", SIGTERM}, {"TERM", SIGTERM},
    };
    for (auto& c : cases) EXPECT_EQ(kivd::parseSignal(c.name), c.want) << c.name;
}

TEST(LookPath, SearchesFoldersInOrder) {
    kivtest::TempDir dir("kivtest-path");
    kivtest::writeFile(dir / "a/tool", "#!/bin/sh\n", 0644);  // not executable: skipped
    kivtest::writeFile(dir / "b/tool", "#!/bin/sh\n", 0755);
    kivtest::writeFile(dir / "c/tool", "#!/bin/sh\n", 0755);
    // b/tool wins over c/tool because folders are searched in PATH order.
    auto p = kivd::lookPath("tool", dir / "a" + ":" + dir / "b" + ":" + dir / "c");
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, dir / "b/tool");
    auto missing = kivd::lookPath("nosuch", dir / "a");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().msg, "exec: \"nosuch\": executable file not found in $PATH");
    // A name with a slash is returned as given, even with an empty PATH and no such file.
    EXPECT_EQ(*kivd::lookPath("/abs/x", ""), "/abs/x");
}
