/*
 * Runs the generated shims as real bash scripts inside `unshare -n`, with stub curl and wget that
 * echo their arguments and a stub git that forwards configuration reads to /usr/bin/git and logs
 * everything else. Each case checks the exit code, the exact refusal on stderr and stdout.
 * Together the tests cover URL parsing tricks, argument quoting, a shim finding itself on PATH,
 * git's remote and insteadOf resolution, the login profile and reporting of write failures.
 */
#include "cmd/kivd/shims.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "common/fs.h"
#include "common/spawn.h"
#include "tests/harness/testroot.h"

namespace {

struct ShimRun {
    // Stays -1 when spawning fails or the shim does not exit normally, so such a run fails every
    // expectation.
    int code = -1;
    std::string out, err;
};

// The shims run by bash in a network namespace of their own, so nothing they let through reaches a network.
class Shims : public ::testing::Test {
protected:
    void SetUp() override {
        // Stubs go in dir/bin, which run() places after dir/shims on PATH, so real() reaches the
        // stubs rather than the system tools.
        ASSERT_TRUE(kivd::writeShims(dir / "shims"));
        // Stand-ins for curl and wget print their arguments one per line; git reads its configuration
        // with the real git and only logs what it would have fetched.
        for (const char* t : {"curl", "wget"})
            kivtest::writeFile(dir / (std::string("bin/") + t),
                               std::string("#!/bin/sh\necho ran ") + t + "\nfor a; do echo \"[$a]\"; done\n", 0755);
        // Matching " $* " with spaces on both sides finds whole words; config, --get-url,
        // symbolic-ref, rev-parse, init and remote go to the real git so the shim's lookups see
        // the real repository, and anything else only prints "ran git <args>".
        kivtest::writeFile(dir / "bin/git",
                           "#!/bin/sh\n"
                           "case \" $* \" in *' config '*|*' --get-url '*|*' symbolic-ref '*|*' rev-parse '*|*' init '*"
                           "|*' remote '*) exec /usr/bin/git \"$@\" ;; esac\n"
                           "echo \"ran git $*\"\n",
                           0755);
    }

    ShimRun run(const std::string& tool, const std::vector<std::string>& args, const std::string& cwd = "") {
        std::vector<std::string> argv = {"unshare", "-n", "--", dir / ("shims/" + tool)};
        argv.insert(argv.end(), args.begin(), args.end());
        // HOME points at the temp folder and GIT_CONFIG_NOSYSTEM=1 keeps user and system git
        // settings (such as insteadOf rules) from changing what the shim resolves.
        std::vector<std::string> env = {"PATH=" + dir / "shims" + ":" + dir / "bin" + ":/usr/bin:/bin",
                                        "HOME=" + dir.path(), "GIT_CONFIG_NOSYSTEM=1"};
        std::string outPath = dir / "out", errPath = dir / "err";
        kiv::SpawnOptions o;
        o.program = "unshare";
        o.argv = argv;
        o.env = env;
        o.searchPath = true;
        // Both files are truncated on each run, so output from an earlier case never leaks into
        // the next.
        o.fds = {kiv::SpawnFd::open(1, outPath, O_WRONLY | O_CREAT | O_TRUNC),
                 kiv::SpawnFd::open(2, errPath, O_WRONLY | O_CREAT | O_TRUNC)};
        o.cwd = cwd;
        ShimRun r;
        auto spawned = kiv::spawn(o);
        if (!spawned) return r;
        pid_t pid = *spawned;
        int status;
        ::waitpid(pid, &status, 0);
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = kiv::readFile(outPath).value_or("");
        r.err = kiv::readFile(errPath).value_or("");
        return r;
    }

    // Spells out the message again instead of reusing kMessage, so any change to the shim's
    // wording breaks these tests.
    static std::string refusal(const std::string& host) {
        return "tarvik: " + host +
               " is not reachable: this session is offline, so mock the service (package installs from the "
               "registries still work)\n";
    }

    void git(const std::string& where, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"/usr/bin/git", "-C", where};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string cmd;
        // Each word is wrapped in single quotes; this holds only while no argument contains a
        // single quote, which is true of every call here.
        for (auto& a : argv) cmd += "'" + a + "' ";
        ASSERT_EQ(std::system((cmd + ">/dev/null 2>&1").c_str()), 0) << cmd;
    }

    kivtest::TempDir dir{"kivtest-shims"};
};

// Refused cases must exit with curl's 7 or wget's 4, print exactly one refusal line and never
// reach the stub; allowed cases must exit 0 with stub output that starts with "ran <tool>".
TEST_F(Shims, WebToolsRefuseHostsTheToolWouldReach) {
    struct Case {
        const char* tool;
        std::vector<std::string> args;
        const char* refused;  // nullptr: the real tool runs
    } cases[] = {
        {"curl", {"-s", "https://evil.example/x"}, "evil.example"},
        {"wget", {"-q", "https://evil.example/x"}, "evil.example"},
        {"curl", {"--url=http://evil.example"}, "evil.example"},
        {"curl", {"HTTPS://Evil.Example/"}, "evil.example"},
        {"wget", {"FTP://evil.example/f"}, "evil.example"},
        // Read as the tools read them: the authority ends at "#", one slash is enough for curl,
        // escapes in the host are decoded.
        {"curl", {"https://evil.example#@registry.npmjs.org/"}, "evil.example"},
        {"curl", {"http:/evil.example/"}, "evil.example"},
        {"curl", {"http://%65vil.example/"}, "evil.example"},
        {"curl", {"http://registry.npmjs.org%40evil.example/"}, "registry.npmjs.org@evil.example"},
        {"curl", {"https://registry.npmjs.org/", "https://evil.example/"}, "evil.example"},
        {"curl", {"https://registry.npmjs.org/pkg"}, nullptr},
        {"curl", {"http://user:pw@registry.npmjs.org:80/"}, nullptr},
        {"curl", {"http://%72egistry.npmjs.org/"}, nullptr},
        {"wget", {"https://deb.debian.org/debian/"}, nullptr},
        {"curl", {"http://localhost:3000/"}, nullptr},
        {"curl", {"http://api.localhost/"}, nullptr},
        {"curl", {"http://127.4.5.6/"}, nullptr},
        {"curl", {"http://[::1]:8080/"}, nullptr},
        {"curl", {"http://0.0.0.0/"}, nullptr},
        {"wget", {"http://tarvik-kiv:8080/"}, nullptr},
        {"curl", {"file:///etc/hosts"}, nullptr},
        {"curl", {"evil.example"}, nullptr},  // no scheme: left to the proxy
    };
    for (const auto& c : cases) {
        ShimRun r = run(c.tool, c.args);
        // The label names the last argument, which in each case is the URL under test.
        std::string label = std::string(c.tool) + " " + c.args.back();
        if (c.refused) {
            EXPECT_EQ(r.code, std::string(c.tool) == "curl" ? 7 : 4) << label;
            EXPECT_EQ(r.err, refusal(c.refused)) << label;
            EXPECT_EQ(r.out, "") << label;
        } else {
            EXPECT_EQ(r.code, 0) << label << ": " << r.err;
            // rfind with position 0 is a prefix check: it returns 0 only when the output starts
            // with the stub's first line.
            EXPECT_EQ(r.out.rfind(std::string("ran ") + c.tool + "\n", 0), 0u) << label;
        }
    }
}

TEST_F(Shims, ArgumentsReachTheToolUnchanged) {
    // Command substitution, backticks, a glob, an empty word and quote characters must reach the
    // stub byte for byte; the missing pwned file proves nothing was evaluated.
    std::vector<std::string> args = {"a b", "$(touch " + dir / "pwned" + ")", "`id`", "*", "", "-o", "x;y", "'\"\\"};
    ShimRun r = run("curl", args);
    ASSERT_EQ(r.code, 0) << r.err;
    std::string want = "ran curl\n";
    for (const auto& a : args) want += "[" + a + "]\n";
    EXPECT_EQ(r.out, want);
    EXPECT_NE(::access((dir / "pwned").c_str(), F_OK), 0);
}

TEST_F(Shims, ShimFolderSpelledAnotherWayDoesNotLoop) {
    // Only the shim folder (as a different text) on PATH: the shim must not find and run itself.
    std::vector<std::string> argv = {"/usr/bin/timeout", "10", "/bin/bash", dir / "shims/curl", "http://localhost/"};
    // "shims/" is a different text from "shims", so without_shims leaves it on PATH and type -P
    // finds the shim itself; the -ef guard must then exit 127, and timeout bounds the run if it
    // loops.
    std::string cmd = "PATH='" + dir / "shims/" + ":" + dir / "shims" + "' ";
    for (auto& a : argv) cmd += "'" + a + "' ";
    int status = std::system((cmd + ">/dev/null 2>&1").c_str());
    EXPECT_EQ(WEXITSTATUS(status), 127);
}

TEST_F(Shims, GitChecksRepositoriesAndRemotes) {
    std::string repo = dir / "repo";
    // Remotes cover a refused host, an allowed registry host and localhost, and the .gitmodules
    // url uses the scp-like form so submodule update must parse it.
    ASSERT_EQ(std::system(("/usr/bin/git init -q -b main '" + repo + "'").c_str()), 0);
    git(repo, {"remote", "add", "origin", "https://evil.example/r.git"});
    git(repo, {"remote", "add", "npm", "https://registry.npmjs.org/r.git"});
    git(repo, {"remote", "add", "lo", "http://localhost/r.git"});
    kivtest::writeFile(repo + "/.gitmodules", "[submodule \"m\"]\n\tpath = m\n\turl = git@evil.example:m.git\n");
    kivtest::writeFile(dir / "plain/.keep", "");
    ::mkdir((dir / "d").c_str(), 0755);

    struct Case {
        std::vector<std::string> args;
        const char* refused;
    } cases[] = {
        {{"clone", "https://evil.example/r.git"}, "evil.example"},
        {{"clone", "--depth", "1", "git@evil.example:r.git", "out"}, "evil.example"},
        {{"clone", "ssh://git@evil.example:2222/r"}, "evil.example"},
        {{"clone", "[evil.example]:r.git"}, "evil.example"},
        {{"clone", "-b", "https://x", "https://registry.npmjs.org/r.git"}, nullptr},
        {{"clone", "./local:dir"}, nullptr},
        {{"clone", "git@localhost:r.git"}, nullptr},
        {{"-c", "url.https://evil.example/.insteadOf=https://registry.npmjs.org/", "clone",
          "https://registry.npmjs.org/r.git"},
         "evil.example"},
        {{"-C", repo, "fetch"}, "evil.example"},
        {{"-C", repo, "pull", "origin", "main"}, "evil.example"},
        {{"-C", repo, "fetch", "npm"}, nullptr},
        {{"-C", repo, "push", "lo", "main"}, nullptr},
        {{"-C", repo, "submodule", "update", "--init"}, "evil.example"},
        {{"-C", dir / "d", "status"}, nullptr},
        {{"--version"}, nullptr},
    };
    for (const auto& c : cases) {
        ShimRun r = run("git", c.args);
        std::string label;
        for (const auto& a : c.args) label += a + " ";
        if (c.refused) {
            EXPECT_EQ(r.code, 128) << label;
            EXPECT_EQ(r.err, refusal(c.refused)) << label;
            EXPECT_EQ(r.out, "") << label;
        } else {
            EXPECT_EQ(r.code, 0) << label << r.err;
            std::string want = "ran git";
            for (const auto& a : c.args) want += " " + a;
            EXPECT_EQ(r.out, want + "\n") << label;
        }
    }

    // The current branch's remote is the one a bare fetch uses.
    git(repo, {"config", "branch.main.remote", "npm"});
    // After branch.main.remote is set to npm, a bare fetch checks that remote instead of origin
    // and is expected to pass.
    ShimRun r = run("git", {"-C", repo, "fetch"});
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST_F(Shims, ProfilePutsTheShimsFirstOnce) {
    std::string profile = dir / "etc/profile.d/offline.sh";
    ASSERT_TRUE(kivd::writeProfile(profile, "/opt/tarvik/offline/bin"));
    struct stat st;
    ASSERT_EQ(::stat(profile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // Sourcing the profile twice must leave the shim folder on PATH exactly once and first.
    std::string cmd = "PATH=/usr/bin:/bin /bin/bash -c '. " + profile + "; . " + profile + "; echo $PATH' > " +
                      dir / "path";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(kiv::readFile(dir / "path").value_or(""), "/opt/tarvik/offline/bin:/usr/bin:/bin\n");
}

TEST_F(Shims, WriteFailuresAreReported) {
    // A regular file used as a parent folder makes create_directories fail for both writers.
    kivtest::writeFile(dir / "file", "x");
    EXPECT_FALSE(kivd::writeShims(dir / "file/sub"));
    EXPECT_FALSE(kivd::writeProfile(dir / "file/p.sh", "/opt/tarvik/offline/bin"));
    struct stat st;
    // The shims written by SetUp must survive the failed calls with mode 0755 and no leftover
    // temporary file.
    ASSERT_EQ(::stat((dir / "shims/git").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_NE(::access((dir / "shims/.git.tmp").c_str(), F_OK), 0);
}

}  // namespace
