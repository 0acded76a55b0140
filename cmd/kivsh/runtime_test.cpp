// The container-runtime fallback through a stub runtime that records its arguments and then runs
// the command with the shell the way `exec` in a container would.
#include "cmd/kivsh/runtime.h"

#include <sys/stat.h>

#include "tests/support/kivsh_fixture.h"

namespace kivsh::testing {
namespace {

TEST(RuntimeCommand, Arguments) {
    Record rec;
    rec.runtime = "podman";
    rec.runtimeArgs = {"--remote", "--url=x"};
    rec.container = "box";
    rec.home = "/home/dev";
    rec.pathPre = "/opt/it's/bin";
    std::map<std::string, std::string> env = {{"TERM", "xterm"}, {"HTTPS_PROXY", "http://u:pw@p:1"}};
    // environ holds two TERM entries and the proxy entry. The expected env drops all three and
    // appends the map's values in name order, while PATH, which is not forwarded, stays first.
    auto c = runtimeCommand(rec, {"/bin/bash", "-l", "-c", "ls", "-c"}, "/work", env,
                            {"PATH=/bin", "TERM=vt100", "TERM=xterm", "HTTPS_PROXY=http://u:pw@p:1"});
    EXPECT_EQ(c.program, "podman");
    // The default Record gives no -u pair, and runtimeArgs come before exec. The -e names follow
    // the map's alphabetical order. Only the first -c command gets the prefix, whose embedded
    // quote shows as '\''.
    EXPECT_EQ(c.args, (std::vector<std::string>{"--remote", "--url=x", "exec", "-i", "-w", "/work", "-e",
                                                "HOME=/home/dev", "-e", "HTTPS_PROXY", "-e", "TERM", "box",
                                                "/bin/bash", "-l", "-c",
                                                "export PATH='/opt/it'\\''s/bin':\"$PATH\"; ls", "-c"}));
    EXPECT_EQ(c.env, (std::vector<std::string>{"PATH=/bin", "HTTPS_PROXY=http://u:pw@p:1", "TERM=xterm"}));

    Record plain;
    plain.container = "c";
    plain.uid = 0;
    // With no env, no runtime and no home, the default program and HOME=/root are used.
    auto d = runtimeCommand(plain, {"/bin/sh", "-c"}, "/w", {}, {});
    EXPECT_EQ(d.program, "docker");
    // A trailing -c without a command is left alone even with a prefix.
    EXPECT_EQ(d.args, (std::vector<std::string>{"exec", "-i", "-w", "/w", "-e", "HOME=/root", "c", "/bin/sh", "-c"}));
}

// The stub writes its arguments one per line to $STUB_DIR/argv and shifts away everything up to
// and including the container name box. It then execs the rest, so the shell runs on the host the
// way it would inside the container.
class FallbackTest : public KivshTest {
protected:
    std::string stub = dir.path() + "/runtime";
    void SetUp() override {
        writeText(stub,
                  "#!/bin/bash\n"
                  "printf '%s\\n' \"$@\" > \"$STUB_DIR/argv\"\n"
                  "while [ $# -gt 0 ] && [ \"$1\" != box ]; do shift; done\n"
                  "shift\n"
                  "exec \"$@\"\n",
                  0755);
    }
    json fallbackRecord() {
        // A closed port makes dialling fail, and the runtime set below sends kivsh down the
        // fallback.
        json r = record(closedPort());
        r["runtime"] = stub;
        r["container"] = "box";
        r["uid"] = 1000;
        r["gid"] = 1000;
        r["path_prefix"] = "/opt/x/bin";
        // root is the test folder, so a working folder there maps to /work in the -w argument.
        r["root"] = dir.path();
        return r;
    }
};

TEST_F(FallbackTest, RunsThroughTheRuntime) {
    writeRecord(fallbackRecord());
    ProcOptions opt;
    opt.cwd = dir.path();
    auto r = run({kivshPath(), "-c", "echo \"$PATH\"; echo \"$HTTPS_PROXY\"; cat; exit 7"},
                 env({"STUB_DIR=" + dir.path(), "HTTPS_PROXY=http://user:pw@proxy:3128", "TERM=dumb"}), "in\n", opt);
    // The PATH line shows that the prefix export ran before the command. The proxy value reaches
    // the command only through the environment.
    EXPECT_EQ(r.code, 7) << r.err;
    EXPECT_EQ(r.out, "/opt/x/bin:/usr/bin:/bin\nhttp://user:pw@proxy:3128\nin\n");
    EXPECT_EQ(r.err, "");
    std::string argv = readText(dir.path() + "/argv");
    EXPECT_EQ(argv,
              "exec\n-i\n-w\n/work\n-u\n1000:1000\n-e\nHOME=/root\n-e\nHTTPS_PROXY\n-e\nTERM\nbox\n/bin/bash\n-c\n"
              "export PATH='/opt/x/bin':\"$PATH\"; echo \"$PATH\"; echo \"$HTTPS_PROXY\"; cat; exit 7\n");
    // The proxy credentials never appear among the recorded arguments.
    EXPECT_EQ(argv.find("pw@"), std::string::npos);
    auto lines = timingLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["code"], 7);
    // A fallback run logs one line with fallback set, a connect_ms of 0 and no first_byte_ms.
    EXPECT_EQ(lines[0]["fallback"], true);
    EXPECT_EQ(lines[0]["connect_ms"], 0);
    EXPECT_FALSE(lines[0].contains("first_byte_ms"));
}

TEST_F(FallbackTest, Outcomes) {
    struct Case {
        std::string runtime;  // empty: the stub
        std::string command;
        int code;
        std::string err;
    } cases[] = {
        {"", "exit 0", 0, ""},
        {"", "kill -KILL $$", 255, ""},
        {"/nonexistent/runtime", "true", 125,
         "tarvik sandbox: the sandbox is not reachable: fork/exec /nonexistent/runtime: no such file or directory\n"},
        {"no-such-runtime-kiv", "true", 125,
         "tarvik sandbox: the sandbox is not reachable: exec: \"no-such-runtime-kiv\": executable file not found in "
         "$PATH\n"},
    };
    // Each case starts with a fresh timing log, so exactly one line is expected. kill -KILL of the
    // shell gives 255. A runtime path with a slash skips the PATH search and fails at spawn, while
    // a bare unknown name fails in the search.
    for (const Case& c : cases) {
        std::filesystem::remove(timingLog);
        json rec = fallbackRecord();
        if (!c.runtime.empty()) rec["runtime"] = c.runtime;
        writeRecord(rec);
        auto r = run({kivshPath(), "-c", c.command}, env({"STUB_DIR=" + dir.path()}));
        EXPECT_EQ(r.code, c.code) << c.command;
        EXPECT_EQ(r.err, c.err) << c.command;
        auto lines = timingLines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0]["code"], c.code);
    }
}

}  // namespace
}  // namespace kivsh::testing
