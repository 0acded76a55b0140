/*
 * Table test of parseShellArgs: each case gives an argument vector and the expected ok flag,
 * command, positional rest and login flag, and one loop checks every case.
 */
#include "cmd/kivsh/args.h"

#include <gtest/gtest.h>

namespace kivsh {
namespace {

TEST(ParseShellArgs, Table) {
    using V = std::vector<std::string>;
    struct Case {
        V args;
        bool ok;
        std::string command;
        V rest;
        bool login;
    } cases[] = {
        {{"-c", "ls", "a", "b"}, true, "ls", {"a", "b"}, false},
        {{"-lc", "ls"}, true, "ls", {}, true},
        {{"-cl", "ls"}, true, "ls", {}, true},
        {{"-l", "-c", "ls"}, true, "ls", {}, true},
        {{"--login", "-c", "ls"}, true, "ls", {}, true},
        {{"-e", "-c", "ls"}, true, "ls", {}, false},
        {{"-e", "-i", "-x", "-c", "ls", "-c"}, true, "ls", {"-c"}, false},
        {{"-c", ""}, true, "", {}, false},
        {{"-ec", "ls"}, false, "", {}, false},
        {{"script.sh"}, false, "", {}, false},
        {{"--norc", "-c", "ls"}, false, "", {}, false},
        {{"-", "-c", "ls"}, false, "", {}, false},
        {{"-c"}, false, "", {}, false},
        {{"-l"}, false, "", {}, false},
        {{}, false, "", {}, false},
    };
    for (const Case& c : cases) {
        std::string name;
        // Each argument is wrapped in brackets so empty strings stay visible in failure messages,
        // e.g. [-c][] for the empty-command case.
        for (auto& a : c.args) name += "[" + a + "]";
        ShellArgs got = parseShellArgs(c.args);
        EXPECT_EQ(got.ok, c.ok) << name;
        // Rejected calls are checked only for ok; the command, rest and login of a failed parse
        // are not compared.
        if (!c.ok) continue;
        EXPECT_EQ(got.command, c.command) << name;
        EXPECT_EQ(got.rest, c.rest) << name;
        EXPECT_EQ(got.login, c.login) << name;
    }
}

}  // namespace
}  // namespace kivsh
