/*
 * Tests the command line in two ways. It runs the built vantor-pty binary and compares its exact
 * standard output, standard error and exit status for cases that need no daemon. It also calls
 * parseCommandLine and the number parsers directly.
 */
#include <gtest/gtest.h>

#include "cli.h"
#include "tests/support/run_program.h"

namespace vantor::cli {
namespace {

using testing::runProgram;

const std::string kProgram = std::string(KIV_BIN_DIR) + "/vantor-pty";
// Help output is compared exactly, so this must match kUsage in cli.cpp character for character.
const std::string kUsageText =
    "usage: vantor-pty [play|status|list|watch ID|stop|daemon] --name NAME [--runtime-dir DIR]\n"
    "       vantor-pty --version\n"
    "  NAME selects DIR/NAME; DIR defaults to ${XDG_STATE_HOME:-~/.local/state}/vantor/pty\n";

TEST(CommandLine, AnswersWithoutADaemon) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::string err;
        int status;
    };
    // Options are split off before the command is checked, so "status --name" fails on the missing
    // value. In "--name x status", "--name" becomes the command. " 7" fails because watch parses
    // its first positional untrimmed. "+7" parses, so that case moves on to the missing --name.
    // Unknown commands are shown quoted with inner quotes escaped.
    const Case cases[] = {
        {{}, kUsageText, "", 0},
        {{"help", "ignored"}, kUsageText, "", 0},
        {{"-h"}, kUsageText, "", 0},
        {{"--help"}, kUsageText, "", 0},
        {{"version"}, "vantor-pty 0.2.0 (protocol 7)\n", "", 0},
        {{"--version"}, "vantor-pty 0.2.0 (protocol 7)\n", "", 0},
        {{"-V"}, "vantor-pty 0.2.0 (protocol 7)\n", "", 0},
        {{"status", "--name"}, "", "error: --name needs a value\n", 1},
        {{"help", "--runtime-dir"}, "", "error: --runtime-dir needs a value\n", 1},
        {{"--name", "x", "status"}, "", "error: unknown command \"--name\"; use `vantor-pty help`\n", 1},
        {{"Status", "--name", "x"}, "", "error: unknown command \"Status\"; use `vantor-pty help`\n", 1},
        {{"st\"at"}, "", "error: unknown command \"st\\\"at\"; use `vantor-pty help`\n", 1},
        {{"status"}, "", "error: --name is required; use `vantor-pty help`\n", 1},
        {{"list", "--name=x"}, "", "error: --name is required; use `vantor-pty help`\n", 1},
        {{"stop", "--name", "a/b"}, "", "error: invalid runtime name \"a/b\"; use letters, digits, '.', '_', or '-'\n", 1},
        {{"watch"}, "", "error: usage: vantor-pty watch TERMINAL_ID --name NAME\n", 1},
        {{"watch", "abc"}, "", "error: expected terminal ID: invalid digit found in string\n", 1},
        {{"watch", " 7"}, "", "error: expected terminal ID: invalid digit found in string\n", 1},
        {{"watch", "-7", "--name", "x"}, "", "error: expected terminal ID: invalid digit found in string\n", 1},
        {{"watch", ""}, "", "error: expected terminal ID: cannot parse integer from empty string\n", 1},
        {{"watch", "18446744073709551616"}, "", "error: expected terminal ID: number too large to fit in target type\n", 1},
        {{"watch", "+7"}, "", "error: --name is required; use `vantor-pty help`\n", 1},
        {{"daemon", "--name", "x", "extra"}, "", "error: usage: vantor-pty daemon --name NAME [--runtime-dir DIR]\n", 1},
        {{"daemon", "extra"}, "", "error: usage: vantor-pty daemon --name NAME [--runtime-dir DIR]\n", 1},
        {{"status", "--name", "x", "--runtime-dir", "/nonexistent-vantor-root"}, "",
         "error: vantor-pty registration is unavailable: No such file or directory (os error 2)\n", 1},
        {{"fixture"}, "", "error: ENOTTY: Not a typewriter\n", 1},
    };
    for (const Case& c : cases) {
        std::string shown;
        // Each case runs as its own process; shown brackets every argument so a failure names its
        // case, empty arguments included.
        for (const auto& a : c.args) shown += "[" + a + "]";
        auto r = runProgram(kProgram, c.args);
        EXPECT_EQ(r.out, c.out) << shown;
        EXPECT_EQ(r.err, c.err) << shown;
        EXPECT_EQ(r.status, c.status) << shown;
    }
}

TEST(CommandLine, ParsesOptionsAnywhereAndKeepsTheLastValue) {
    // The value after an option is taken as is. "-n" becomes the first name and is later replaced
    // by "n2", and "d2" replaces "d1". "--runtime-dir=d" is not an option, so it ends up with "a"
    // and "b" as a positional.
    auto line = parseCommandLine({"list", "a", "--name", "-n", "b", "--runtime-dir", "d1", "--name", "n2",
                                  "--runtime-dir=d", "--runtime-dir", "d2"});
    ASSERT_TRUE(line);
    EXPECT_EQ(line->command, "list");
    EXPECT_EQ(line->name, "n2");
    EXPECT_EQ(line->runtimeDir, "d2");
    EXPECT_EQ(line->positionals, (std::vector<std::string>{"a", "b", "--runtime-dir=d"}));
    // With an option first, "--name" becomes the command and its intended value "x" a positional.
    auto first = parseCommandLine({"--name", "x"});
    ASSERT_TRUE(first);
    EXPECT_EQ(first->command, "--name");
    EXPECT_EQ(first->positionals, std::vector<std::string>{"x"});
}

TEST(CommandLine, NumbersParseLikeTheIntegerParser) {
    struct Case {
        const char* text;
        const char* error;
        uint64_t value;
    };
    // "-0" fails because only '+' is accepted as a sign. "99999999999999999999x" reports overflow
    // rather than the bad digit because digits are checked left to right and the overflow comes
    // before the 'x'.
    const Case cases[] = {
        {"0", nullptr, 0},
        {"+7", nullptr, 7},
        {"18446744073709551615", nullptr, UINT64_MAX},
        {"", "cannot parse integer from empty string", 0},
        {"+", "invalid digit found in string", 0},
        {"-0", "invalid digit found in string", 0},
        {"1_000", "invalid digit found in string", 0},
        {"18446744073709551616", "number too large to fit in target type", 0},
        {"99999999999999999999x", "number too large to fit in target type", 0},
    };
    for (const Case& c : cases) {
        auto r = parseU64(c.text);
        if (c.error) {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().what(), c.error) << c.text;
        } else {
            ASSERT_TRUE(r) << c.text;
            EXPECT_EQ(*r, c.value);
        }
    }
    EXPECT_EQ(*parseU16("65535"), 65535);
    EXPECT_EQ(parseU16("65536").error().what(), "number too large to fit in target type");
    // parseTerminalId trims blanks first, unlike the untrimmed parse watch uses.
    EXPECT_EQ(*parseTerminalId(" \t42\n"), 42u);
    EXPECT_EQ(parseTerminalId("  ").error().what(), "expected terminal ID: cannot parse integer from empty string");
}

}  // namespace
}  // namespace vantor::cli
