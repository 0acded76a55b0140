/*
 * Checks forwardEnv against a table of environments and TARVIK_KIV_PASS_ENV values, and checks
 * sandboxKey's trimming. Each variable is set only for its case's scope.
 */
#include "cmd/kivsh/settings.h"

#include <gtest/gtest.h>

#include "tests/support/kivsh_util.h"

namespace kivsh {
namespace {

using testing::ScopedEnv;
using M = std::map<std::string, std::string>;

TEST(ForwardEnv, Table) {
    struct Case {
        std::optional<std::string> pass;
        std::vector<std::string> environ;
        M want;
    } cases[] = {
        {std::nullopt,
         {"TERM=xterm", "HOME=/h", "PATH=/bin", "HTTPS_PROXY=http://u:p@proxy:3128", "TARVIK_TURN=7", "NO_COLOR="},
         {{"TERM", "xterm"}, {"HTTPS_PROXY", "http://u:p@proxy:3128"}, {"TARVIK_TURN", "7"}, {"NO_COLOR", ""}}},
        // The later entry of a name wins; the value keeps every further "=".
        {std::nullopt, {"TERM=a", "TERM=b=c"}, {{"TERM", "b=c"}}},
        // Entries without a name or without "=" are skipped.
        {std::nullopt, {"=TERM=x", "TERM", "CI=1"}, {{"CI", "1"}}},
        {" FOO , ,BAR ,", {"FOO=1", "BAR=2", "BAZ=3"}, {{"FOO", "1"}, {"BAR", "2"}}},
        {"", {"FOO=1", "term=x"}, {}},
    };
    for (const Case& c : cases) {
        // An unset or empty TARVIK_KIV_PASS_ENV leaves only kForwardNames, so FOO and the
        // lower-case term stay out.
        ScopedEnv env{{"TARVIK_KIV_PASS_ENV", c.pass}};
        EXPECT_EQ(forwardEnv(c.environ), c.want) << c.pass.value_or("<unset>");
    }
}

TEST(SandboxKey, Trimmed) {
    {
        ScopedEnv env{{"TARVIK_KIV_KEY", "  abc\t"}};
        EXPECT_EQ(sandboxKey(), "abc");
    }
    {
        // A key of only white space trims to empty, which shimMain treats as having no key.
        ScopedEnv env{{"TARVIK_KIV_KEY", "   "}};
        EXPECT_EQ(sandboxKey(), "");
    }
}

}  // namespace
}  // namespace kivsh
