// Calls kivsh doesn't carry into a sandbox run the real shell with the same arguments and environment.
#include <unistd.h>

#include "tests/support/kivsh_fixture.h"

namespace kivsh::testing {
namespace {

// The stub real shell prints its $0 and each argument in brackets, then $FOO. Its output shows
// exactly which program ran, with which arguments, and whether the environment was kept.
class NativeTest : public KivshTest {
protected:
    std::string stub = dir.path() + "/realsh";
    void SetUp() override { writeText(stub, "#!/bin/sh\nprintf '[%s]' \"$0\" \"$@\"; printf '%s\\n' \"$FOO\"\n", 0755); }
};

TEST_F(NativeTest, HandedToTheRealShell) {
    StandIn kivd([](StandInConn& c, const proto::Request&) { c.frame(proto::kKindExit, exitFrame(0)); });
    json ready = record(kivd.port());
    json off = ready;
    off["state"] = "off";
    // Every case must go to the real shell: an empty or blank key, a record in state off, or an
    // argument form parseShellArgs rejects, including --kiv-version followed by a further
    // argument.
    struct Case {
        std::vector<std::string> args;
        std::string key;
        json rec;
    } cases[] = {
        {{"-c", "ls"}, "", ready},
        {{"-c", "ls"}, "   ", ready},
        {{"-c", "ls", "a"}, "proj", off},
        {{"script.sh", "x"}, "proj", ready},
        {{"-ec", "ls"}, "proj", ready},
        {{"--norc", "-c", "ls"}, "proj", ready},
        {{"-c"}, "proj", ready},
        {{}, "proj", ready},
        {{"--kiv-version", "x"}, "proj", ready},
    };
    for (const Case& c : cases) {
        writeRecord(c.rec);
        std::vector<std::string> argv = {kivshPath()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // Expected output: $0 is the stub path itself, each argument follows in order, and
        // FOO=kept survives the exec.
        std::string want = "[" + stub + "]";
        for (auto& a : c.args) want += "[" + a + "]";
        auto r = run(argv, env({"TARVIK_KIV_KEY=" + c.key, "TARVIK_KIV_REAL_SHELL=" + stub, "FOO=kept"}));
        EXPECT_EQ(r.code, 0) << want;
        EXPECT_EQ(r.out, want + "kept\n");
    }
    // No case may reach the daemon or create the timing log.
    EXPECT_EQ(kivd.connections(), 0);
    EXPECT_FALSE(std::filesystem::exists(timingLog));
}

TEST_F(NativeTest, VersionAndFailure) {
    auto v = run({kivshPath(), "--kiv-version"}, env());
    EXPECT_EQ(v.code, 0);
    EXPECT_EQ(v.out, "revuvev\n");

    // With an empty key kivsh runs natively; a real shell that cannot be run gives 127 and the
    // exec error on stderr.
    auto r = run({kivshPath(), "-c", "ls"}, env({"TARVIK_KIV_KEY=", "TARVIK_KIV_REAL_SHELL=/nonexistent/sh"}));
    EXPECT_EQ(r.code, 127);
    EXPECT_EQ(r.err, "tarvik: could not run /nonexistent/sh: no such file or directory\n");
}

// kivsh installed as bash must not find itself on PATH and exec itself over and over.
TEST_F(NativeTest, NeverRunsItself) {
    // Folder a holds a symlink to kivsh named bash. Folder b holds a copy of kivsh next to a
    // script named bash that prints wrong. A run that picked either of these would not print a
    // system bash path.
    std::string a = dir.path() + "/a", b = dir.path() + "/b";
    std::filesystem::create_directories(a);
    std::filesystem::create_directories(b);
    std::filesystem::create_symlink(kivshPath(), a + "/bash");
    std::filesystem::copy_file(kivshPath(), b + "/kivsh");
    writeText(b + "/bash", "#!/bin/sh\necho wrong\n", 0755);
    std::string bash = std::filesystem::canonical("/bin/bash");
    // Both paths are accepted, because /bin may resolve to /usr/bin on the test host.
    auto wantShell = [&](const std::string& got) {
        return got == "/usr/bin/bash\n" || got == "/bin/bash\n";
    };
    struct Case {
        std::string program;
        std::vector<std::string> extra;
    } cases[] = {
        {a + "/bash", {"PATH=" + a + ":/usr/bin:/bin"}},
        {b + "/kivsh", {"PATH=" + b + ":/usr/bin:/bin"}},
        {kivshPath(), {"PATH=" + a + ":/usr/bin:/bin", "TARVIK_KIV_REAL_SHELL=" + a + "/bash"}},
    };
    // In every case the lookup must skip kivsh reached by a link or by a copy, and skip an
    // explicit real shell that is kivsh itself, ending at the system bash.
    for (const Case& c : cases) {
        auto extra = c.extra;
        extra.push_back("TARVIK_KIV_KEY=");
        auto r = run({c.program, "-c", "echo $0"}, env(extra), "", {}, 10);
        EXPECT_EQ(r.code, 0) << c.program;
        EXPECT_TRUE(wantShell(r.out)) << c.program << ": " << r.out;
    }
}

}  // namespace
}  // namespace kivsh::testing
