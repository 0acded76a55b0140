// kivsh end to end against a real kivd in a throwaway sandbox: the record is written by the test in
// place of the host application.
#include <csignal>
#include <thread>
#include <unistd.h>

#include "tests/support/kivsh_fixture.h"
#include "tests/harness/sandbox.h"

namespace kivsh::testing {
namespace {

class KivshE2E : public KivshTest {
protected:
    // One sandbox is shared by every test in the suite; LostSandbox starts and stops its own
    // instead, so it leaves this one running.
    static inline std::unique_ptr<kivtest::Sandbox> shared;

    static void SetUpTestSuite() {
        // Without root no sandbox is started, and SetUp then skips each test, so the suite does
        // not fail.
        if (geteuid() != 0) return;
        auto sb = kivtest::Sandbox::start({});
        if (sb) shared = std::move(*sb);
        else ADD_FAILURE() << sb.error().msg;
    }
    static void TearDownTestSuite() {
        if (shared) shared->stop();
        shared.reset();
    }
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "sandboxes need root";
        // A failed suite start leaves shared empty, and this assertion turns that into a failure
        // of each test.
        ASSERT_TRUE(shared);
        useSandbox(*shared);
    }
    // Points the record at the given sandbox's port and token, runs commands with /bin/sh, and
    // maps the test folder onto /tmp inside the sandbox.
    void useSandbox(const kivtest::Sandbox& sb) {
        json rec = record(sb.port(), sb.token());
        rec["shell"] = "/bin/sh";
        rec["root"] = dir.path();
        rec["croot"] = "/tmp";
        writeRecord(rec);
    }
    // Starting kivsh in the project root makes the remote working folder the record's croot, /tmp.
    ProcOptions inProject() {
        ProcOptions o;
        o.cwd = dir.path();
        return o;
    }
};

TEST_F(KivshE2E, StreamsAndExitCode) {
    auto r = run({kivshPath(), "-c", "echo hi; echo err >&2; exit 3"}, env(), "", inProject());
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.out, "hi\n");
    EXPECT_EQ(r.err, "err\n");
    // Each call writes exactly one timing line, and total_ms includes the time to the first byte,
    // so it is never below first_byte_ms.
    auto lines = timingLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["code"], 3);
    EXPECT_GT(lines[0]["daemon_ms"].get<double>(), 0);
    EXPECT_GT(lines[0]["first_byte_ms"].get<double>(), 0);
    EXPECT_GE(lines[0]["total_ms"].get<double>(), lines[0]["first_byte_ms"].get<double>());
}

TEST_F(KivshE2E, FolderEnvironmentAndArguments) {
    auto r = run({kivshPath(), "-c", "pwd; echo \"$TERM $FOO $SECRET\"; echo \"$0|$1|$2\"", "zero", "one", "two"},
                 env({"TERM=xterm-kiv", "FOO=passed", "SECRET=kept-home", "TARVIK_KIV_PASS_ENV=FOO"}), "",
                 inProject());
    EXPECT_EQ(r.code, 0) << r.err;
    // pwd prints /tmp, the mapped project root. FOO is named in TARVIK_KIV_PASS_ENV and arrives.
    // TERM arrives too. SECRET is not passed, so it expands to nothing. The words after the
    // command become $0, $1 and $2.
    EXPECT_EQ(r.out, "/tmp\nxterm-kiv passed \nzero|one|two\n");
}

TEST_F(KivshE2E, StdinIsCarried) {
    auto r = run({kivshPath(), "-c", "cat"}, env(), "abc", inProject());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "abc");
    // The input is 3 MiB plus 17 bytes, far more than a default Linux pipe buffer and of an odd
    // size; wc -c must count all of it.
    std::string big(3 * 1024 * 1024 + 17, 'q');
    auto count = run({kivshPath(), "-c", "wc -c"}, env(), big, inProject());
    EXPECT_EQ(count.code, 0) << count.err;
    EXPECT_EQ(std::stoul(count.out), big.size());
}

TEST_F(KivshE2E, LargeOutput) {
    auto r = run({kivshPath(), "-c", "head -c 5000000 /dev/zero; echo done >&2"}, env(), "", inProject());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.size(), 5000000u);
    EXPECT_EQ(r.err, "done\n");
}

TEST_F(KivshE2E, InterruptEndsTheRemoteCommand) {
    Proc p({kivshPath(), "-c", "echo ready; sleep 100"}, env(), inProject());
    ASSERT_TRUE(p.waitForOutput("ready\n"));
    auto start = std::chrono::steady_clock::now();
    kill(p.pid(), SIGINT);
    auto r = p.wait(20);
    // 130 is 128 plus SIGINT (2), the shell's code for a command ended by an interrupt. It must
    // arrive well within 10 s, although sleep would run for 100 s.
    EXPECT_EQ(r.code, 130) << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    auto lines = timingLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["code"], 130);
}

// Stopping the sandbox in the middle of a command must end kivsh with 125 and a lost-connection
// message, while the output already received is kept.
TEST_F(KivshE2E, LostSandbox) {
    auto sb = kivtest::Sandbox::start({});
    ASSERT_TRUE(sb) << sb.error().msg;
    useSandbox(**sb);
    Proc p({kivshPath(), "-c", "echo started; sleep 100"}, env(), inProject());
    ASSERT_TRUE(p.waitForOutput("started\n"));
    (*sb)->stop();
    auto r = p.wait(20);
    EXPECT_EQ(r.code, 125);
    EXPECT_EQ(r.out, "started\n");
    EXPECT_EQ(r.err, "tarvik sandbox: the connection to the sandbox was lost\n");
    auto lines = timingLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["code"], 125);
}

TEST_F(KivshE2E, WrongTokenIsReported) {
    // A record with the wrong token must end with 125 and an unauthorized message, without running
    // the command.
    json rec = record(shared->port(), "not-the-token");
    rec["shell"] = "/bin/sh";
    writeRecord(rec);
    auto r = run({kivshPath(), "-c", "true"}, env(), "", inProject());
    EXPECT_EQ(r.code, 125);
    EXPECT_EQ(r.err, "tarvik sandbox: unauthorized\n");
}

TEST_F(KivshE2E, InputTheCommandNeverReads) {
    // The command ends while kivsh is still sending input: its output and exit code still arrive.
    std::string big(8 * 1024 * 1024, 'y');
    for (int i = 0; i < 3; ++i) {
        auto r = run({kivshPath(), "-c", "head -c 5; exit 4"}, env(), big, inProject());
        EXPECT_EQ(r.code, 4) << r.err;
        EXPECT_EQ(r.out, "yyyyy");
    }
}

}  // namespace
}  // namespace kivsh::testing
