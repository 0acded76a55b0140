/*
 * Tests for the kivrun command line and its flag parser. The first tests run the built program and
 * check each case's exit status, exact standard output and a piece of standard error. Failures
 * appear on standard output as a JSON object with "ok":false, while usage and flag help go to
 * standard error. The Flags tests drive FlagSet directly: they cover the accepted spellings,
 * repeated and multi-valued flags, the error texts, and the scrubbing of values from argv. The
 * last tests list the ids plainID accepts, then check that the binary is statically linked and
 * runs from a bubblewrap root that holds only itself.
 */
#include "cmd/kivrun/cli.h"

#include <gtest/gtest.h>

#include "tests/support/kivrun.h"

namespace kivrun {
namespace {

using namespace std::chrono_literals;
using testing::kivrun;

// No arguments is the only case that exits 2, with usage on standard error; every other failure
// exits 1 with a JSON error. An unknown command name is quoted with control bytes escaped, as
// "pull\x01" shows. An empty "--store=" counts as missing. The rm cases print "Usage of stop:"
// because rm parses its flags through cmdStop's FlagSet.
TEST(CommandLine, AnswersAndExitStatuses) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;          // exact standard output
        std::string errContains;  // in standard error; "" means it must be empty
    };
    const Case cases[] = {
        {{}, 2, "", "usage: kivrun probe|pull|import|image|up|stop|rm|status|enter|--version\n"},
        {{"Pull"}, 1, "{\"error\":\"unknown command \\\"Pull\\\"\",\"ok\":false}\n", ""},
        {{"pull\x01"}, 1, "{\"error\":\"unknown command \\\"pull\\\\x01\\\"\",\"ok\":false}\n", ""},
        {{"version", "anything"}, 0, "revuvev\n", ""},
        {{"--version"}, 0, "revuvev\n", ""},
        {{"pull", "--store", "S"}, 1, "{\"error\":\"--store and --ref are needed\",\"ok\":false}\n", ""},
        {{"pull", "--ref", "x", "--store="}, 1, "{\"error\":\"--store and --ref are needed\",\"ok\":false}\n", ""},
        {{"import", "--store", "S"}, 1, "{\"error\":\"--store and --file are needed\",\"ok\":false}\n", ""},
        {{"up", "--kiv", "K", "--store", "S", "--image", "I", "--kivd", "D"},
         1,
         "{\"error\":\"--kiv, --store, --image, --kivd and --port-file are needed\",\"ok\":false}\n",
         ""},
        {{"stop"}, 1, "{\"error\":\"--kiv is needed\",\"ok\":false}\n", ""},
        {{"rm"}, 1, "{\"error\":\"--kiv is needed\",\"ok\":false}\n", ""},
        {{"rmimage", "--store", "S"}, 1, "{\"error\":\"--store and a plain --id are needed\",\"ok\":false}\n", ""},
        {{"rmimage", "--store", "S", "--id", "../x"},
         1,
         "{\"error\":\"--store and a plain --id are needed\",\"ok\":false}\n",
         ""},
        {{"rmimage", "--store", "S", "--id", "a.b"},
         1,
         "{\"error\":\"--store and a plain --id are needed\",\"ok\":false}\n",
         ""},
        {{"init"}, 1, "{\"error\":\"init: no spec\",\"ok\":false}\n", ""},
        {{"rmtree"}, 1, "{\"error\":\"no folder\",\"ok\":false}\n", ""},
        {{"image", "--bogus"}, 1, "{\"error\":\"flag provided but not defined: -bogus\",\"ok\":false}\n",
         "  -store string\n    \timage store folder\n"},
        {{"pull", "-h"}, 1, "{\"error\":\"flag: help requested\",\"ok\":false}\n",
         "  -timeout duration\n    \tgive up after (default 1h0m0s)\n"},
        {{"up", "--timeout", "soon"}, 1,
         "{\"error\":\"invalid value \\\"soon\\\" for flag -timeout: parse error\",\"ok\":false}\n",
         "-foreground\n    \tstay attached (the WSL keeper): exit when stdin closes\n"},
        {{"status", "--kiv"}, 1, "{\"error\":\"flag needs an argument: -kiv\",\"ok\":false}\n", "Usage of status:"},
        {{"rm", "--kiv", "K", "---x"}, 1, "{\"error\":\"bad flag syntax: ---x\",\"ok\":false}\n", "Usage of stop:"},
    };
    // Each case is traced with its full command line, so a failing expectation names the arguments
    // that caused it.
    for (const auto& c : cases) {
        std::string label;
        for (const auto& a : c.args) label += " " + a;
        SCOPED_TRACE("kivrun" + label);
        auto r = kivrun(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        if (c.errContains.empty()) EXPECT_EQ(r.err, "");
        else EXPECT_NE(r.err.find(c.errContains), std::string::npos) << r.err;
    }
}

// probe-inner without a folder still exits 0. Its answer puts "error" before "uid", and the uid is
// the caller's own.
TEST(CommandLine, ProbeInnerWithoutFolderAnswersAndExitsZero) {
    auto r = kivrun({"probe-inner"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "{\"error\":\"no dir\",\"uid\":" + std::to_string(getuid()) + "}\n");
}

// Registering a flag stores its default in the variable at once, as the checks before any parse
// show.
TEST(Flags, ParsingForms) {
    FlagSet fs("up");
    std::string kiv, launcher;
    bool fg = true;
    std::chrono::nanoseconds timeout;
    Multi binds;
    fs.stringVar(kiv, "kiv", "", "");
    fs.stringVar(launcher, "launcher", "auto", "");
    fs.boolVar(fg, "foreground", false, "");
    fs.durationVar(timeout, "timeout", 30s, "");
    fs.multiVar(binds, "bind", "");
    EXPECT_FALSE(fg);
    EXPECT_EQ(launcher, "auto");
    EXPECT_EQ(timeout, 30s);

    // Single and double dashes are equivalent, and "-kiv=/k1" is overridden by the later "--kiv
    // /k2". Both --bind values are kept in order, "1m30s" becomes 90s, and "--" ends the flags, so
    // "--bind C=/c" lands in rest().
    ArgList a{"-kiv=/k1", "--kiv", "/k2", "--foreground", "--bind", "B=/b", "-bind=A=/a", "--timeout",
              "1m30s", "--", "--bind", "C=/c"};
    ASSERT_TRUE(fs.parse(a));
    EXPECT_EQ(kiv, "/k2");
    EXPECT_TRUE(fg);
    EXPECT_EQ(binds, (Multi{"B=/b", "A=/a"}));
    EXPECT_EQ(timeout, 90s);
    EXPECT_EQ(fs.rest(), (std::vector<std::string>{"--bind", "C=/c"}));

    // Parsing stops at the first non-flag word "cmd", so "--kiv /x" stays in rest(). kiv keeps /k2
    // from the previous parse on the same FlagSet.
    ArgList b{"--foreground=false", "--timeout=1h", "cmd", "--kiv", "/x"};
    ASSERT_TRUE(fs.parse(b));
    EXPECT_FALSE(fg);
    EXPECT_EQ(timeout, 1h);
    EXPECT_EQ(kiv, "/k2");
    EXPECT_EQ(fs.rest(), (std::vector<std::string>{"cmd", "--kiv", "/x"}));

    // A lone "-" is a word, not a flag.
    ArgList c{"-", "--kiv", "/y"};
    ASSERT_TRUE(fs.parse(c));
    EXPECT_EQ(fs.rest(), (std::vector<std::string>{"-", "--kiv", "/y"}));
}

TEST(Flags, LastSingleValueWins) {
    FlagSet fs("pull");
    std::string arch;
    fs.stringVar(arch, "arch", "amd64", "architecture");
    ArgList a{"--arch", "arm64", "--arch", "amd64"};
    ASSERT_TRUE(fs.parse(a));
    EXPECT_EQ(arch, "amd64");
}

// Every case gets a fresh FlagSet. Messages name the flag with one dash, whatever spelling was
// used. A duration without a unit, such as "5", is rejected, and --help comes back as an error
// rather than a success.
TEST(Flags, Errors) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {{"--nope"}, "flag provided but not defined: -nope"},
        {{"--foreground=maybe"}, "invalid boolean value \"maybe\" for -foreground: parse error"},
        {{"--timeout", "5"}, "invalid value \"5\" for flag -timeout: parse error"},
        {{"--timeout"}, "flag needs an argument: -timeout"},
        {{"-=x"}, "bad flag syntax: -=x"},
        {{"--help"}, "flag: help requested"},
    };
    for (const auto& c : cases) {
        FlagSet fs("up");
        bool fg;
        std::chrono::nanoseconds timeout;
        fs.boolVar(fg, "foreground", false, "");
        fs.durationVar(timeout, "timeout", 30s, "");
        ArgList a(c.args);
        auto r = fs.parse(a);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().msg, c.error);
    }
}

// scrub zeroes only the value bytes in the raw argv, while the parsed Multi keeps its copies. For
// the separate form, all 17 bytes of the next word are zeroed. For "--env=A=b", only the 3 bytes
// after "--env=" are zeroed. Other flags' values are untouched.
TEST(Flags, ScrubOverwritesValuesInArgv) {
    FlagSet fs("up");
    Multi env;
    std::string kiv;
    fs.multiVar(env, "env", "");
    fs.stringVar(kiv, "kiv", "", "");
    ArgList a{"--env", "KIVD_TOKEN=secret", "--env=A=b", "--kiv", "/k"};
    ASSERT_TRUE(fs.parse(a));
    fs.scrub("env");
    EXPECT_EQ(env, (Multi{"KIVD_TOKEN=secret", "A=b"}));
    Args raw = a;
    EXPECT_EQ(std::string(raw[1], 17), std::string(17, '\0'));
    EXPECT_EQ(std::string(raw[2], 6), std::string("--env=") );
    EXPECT_EQ(std::string(raw[2] + 6, 3), std::string(3, '\0'));
    EXPECT_STREQ(raw[4], "/k");
}

// In these cases the empty id, dots anywhere, and either kind of slash are refused.
TEST(Answers, PlainIDs) {
    for (std::string_view id : {"0123abcd-amd64", "x"}) EXPECT_TRUE(plainID(id)) << id;
    for (std::string_view id : {"", ".", "..", "a.b", "../x", "a/b", "a\\b"}) EXPECT_FALSE(plainID(id)) << id;
}

}  // namespace
}  // namespace kivrun

namespace kivrun {
namespace {

// kivrun also runs as /.tarv/kivrun in bubblewrap's empty root, where no shared library exists.
TEST(Program, RunsWithoutSharedLibraries) {
    // `file -L` must report a static binary. Then bwrap binds only the binary at /k, and running
    // /k --version must still print the version label.
    auto f = testing::runProgram({"/usr/bin/file", "-L", testing::kivrunPath()});
    EXPECT_NE(f.out.find("statically linked"), std::string::npos) << f.out;
    auto r = testing::runProgram({"/usr/bin/bwrap", "--ro-bind", testing::kivrunPath(), "/k", "/k", "--version"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "revuvev\n");
}

}  // namespace
}  // namespace kivrun
