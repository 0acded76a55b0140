/*
 * Drives the pty layer end to end with real shell commands. Each test opens a master/slave pair,
 * starts a child on the slave, drops its own copy of the slave, then reads the master until the
 * terminal side closes and waits for the exit code. Together the tests check the child's
 * environment, how its exit status is reported, its signal state and descriptors, window size and
 * foreground group, the single writer, cancelling a blocked read, program lookup with the start
 * folder, and hang-up delivery.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "service/pty.h"
#include "tests/support/temp_dir.h"

using namespace vantor;
using namespace vantor::service;

namespace {

// One finished run: every byte read from the master, and the code that wait reported.
struct Run {
    std::string output;
    uint32_t code = 0;
};

// Runs a command on a fresh pty and collects all output until the terminal side is closed.
Run runOnPty(ChildCommand cmd, std::string* tty = nullptr) {
    // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    auto pair = openPtyPair(24, 80);
    EXPECT_TRUE(pair.has_value());
    auto child = spawnChild(pair->slave, cmd);
    EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().what());
    if (tty) *tty = pair->slave.path();
    auto reader = pair->master.duplicateReader();
    EXPECT_TRUE(reader.has_value());
    { PtySlave gone = std::move(pair->slave); }
    Run run;
    uint8_t buf[8192];
    for (;;) {
        auto n = reader->read(buf);
        if (!n) {
            // EIO is the only error accepted as the end of output; any other error fails the test.
            EXPECT_EQ(n.error().err, EIO) << n.error().what();
            break;
        }
        if (*n == 0) break;
        run.output.append(reinterpret_cast<char*>(buf), *n);
    }
    auto code = child->wait();
    EXPECT_TRUE(code.has_value());
    // A failed wait yields 999, which no exit status and no 128 + signal value can equal, so later
    // code checks fail visibly.
    run.code = code.value_or(999);
    return run;
}

// The cwd is fixed to / so that the start folder does not depend on where the test runs.
ChildCommand sh(const std::string& script) {
    ChildCommand cmd("sh");
    cmd.arg("-c");
    cmd.arg(script);
    cmd.cwd("/");
    return cmd;
}

}  // namespace

TEST(Pty, OutputExitCodeAndEnvironmentOrder) {
    // Prints A and B around a bar, with no newline, then exits with 7, so both the output and the
    // code can be compared exactly.
    auto cmd = sh("printf '%s|%s' \"$A\" \"$B\"; exit 7");
    cmd.env("A", "first");
    cmd.env("A", "second");  // the last setting wins
    cmd.env("B", "b");
    auto run = runOnPty(cmd);
    EXPECT_EQ(run.output, "second|b");
    EXPECT_EQ(run.code, 7u);

    // The shell signals itself, so wait reports 128 + SIGTERM (143 on Linux) and not a plain exit
    // status.
    auto killed = runOnPty(sh("kill -TERM $$"));
    EXPECT_EQ(killed.code, 128u + SIGTERM);
}

TEST(Pty, ChildGetsCleanSignalsAndOnlyItsOwnSlave) {
    // The daemon ignores SIGPIPE and its threads block signals; none of that may reach a child.
    struct sigaction OldPipe{};
    // Ignores SIGPIPE and blocks SIGUSR1 in this thread, so spawnChild has to reset both for the
    // child; the old settings are restored after the children have run.
    struct sigaction ign{};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &OldPipe);
    sigset_t block, oldMask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, &oldMask);

    // Two terminals opened together: each child must see only its own slave.
    auto a = openPtyPair(24, 80);
    auto b = openPtyPair(24, 80);
    ASSERT_TRUE(a && b);
    // Prints the shell's SigIgn and SigBlk masks, then each descriptor in its own fd folder
    // followed by its link target.
    std::string script =
        "grep -E '^Sig(Ign|Blk)' /proc/self/status; for f in /proc/$$/fd/*; do printf '%s ' $f; readlink $f; done";
    std::string outputs[2];
    PtyPair* pairs[2] = {&*a, &*b};
    std::string paths[2] = {a->slave.path(), b->slave.path()};
    std::vector<PtyChild> children;
    // Both children start before either slave is dropped, so the other pair's slave is open in
    // this process while each child is spawned.
    for (auto* p : pairs) {
        auto c = spawnChild(p->slave, sh(script));
        ASSERT_TRUE(c.has_value());
        children.push_back(std::move(*c));
    }
    for (int i = 0; i < 2; ++i) {
        auto reader = pairs[i]->master.duplicateReader();
        { PtySlave gone = std::move(pairs[i]->slave); }
        uint8_t buf[4096];
        for (;;) {
            auto n = reader->read(buf);
            // Any error or a 0 ends this read; unlike runOnPty, no error code is checked.
            if (!n || *n == 0) break;
            outputs[i].append(reinterpret_cast<char*>(buf), *n);
        }
        children[i].wait();
    }
    sigaction(SIGPIPE, &OldPipe, nullptr);
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);

    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(outputs[i]);
        // Sixteen zero hex digits mean no signal is blocked or ignored in the child.
        EXPECT_NE(outputs[i].find("SigBlk:\t0000000000000000"), std::string::npos);
        EXPECT_NE(outputs[i].find("SigIgn:\t0000000000000000"), std::string::npos);
        int fds = 0;
        std::istringstream lines(outputs[i]);
        for (std::string line; std::getline(lines, line);) {
            // Only the lines of the descriptor loop start with /proc/.
            if (line.rfind("/proc/", 0) != 0) continue;
            // The terminal turns each newline into \r\n, so the \r is stripped before comparing.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.back() == ' ') continue;  // the shell's own listing of the folder, gone by now
            ++fds;
            // The link target, which follows the first space, must be this pair's own slave.
            EXPECT_EQ(line.substr(line.find(' ') + 1), paths[i]);
        }
        // Exactly three descriptors are expected, 0, 1 and 2, all on the slave.
        EXPECT_EQ(fds, 3);
    }
}

TEST(Pty, ControllingTerminalResizeAndForegroundGroup) {
    auto pair = openPtyPair(24, 80);
    ASSERT_TRUE(pair);
    // The size is set before the spawn, so stty in the child must report 33 rows and 101 columns.
    ASSERT_TRUE(pair->master.resize(33, 101));
    // read keeps the shell alive until a line arrives, so the foreground group can be checked
    // while the shell still runs.
    auto child = spawnChild(pair->slave, sh("stty size; read x"));
    ASSERT_TRUE(child);
    auto reader = pair->master.duplicateReader();
    auto writer = pair->master.openWriter();
    ASSERT_TRUE(reader && writer);
    // The master hands out one writer only; the second request fails.
    EXPECT_FALSE(pair->master.openWriter().has_value());
    EXPECT_EQ(pair->master.ttyPath(), std::filesystem::path(pair->slave.path()));
    { PtySlave gone = std::move(pair->slave); }
    std::string out;
    uint8_t buf[256];
    // Output may come in several pieces, so reading goes on until the size text has appeared.
    while (out.find("33 101") == std::string::npos) {
        auto n = reader->read(buf);
        ASSERT_TRUE(n && *n > 0);
        out.append(reinterpret_cast<char*>(buf), *n);
    }
    // The shell is the session leader on its own terminal, hence in the foreground.
    EXPECT_EQ(pair->master.foregroundGroup(), static_cast<pid_t>(*child->processId()));
    std::string line = "done\n";
    // The line ends read, so the script ends with read's status, 0.
    ASSERT_TRUE(writer->writeAll({reinterpret_cast<const uint8_t*>(line.data()), line.size()}));
    EXPECT_EQ(child->wait().value_or(99), 0u);
}

TEST(Pty, CancelEndsBlockedReadWhileSlaveIsHeld) {
    auto pair = openPtyPair(24, 80);
    ASSERT_TRUE(pair);
    auto reader = pair->master.duplicateReader();
    ASSERT_TRUE(reader);
    // The cancel may land before the read starts to block, so the test expects a cancel to stay in
    // effect for a read that starts later.
    std::thread t([&] { pair->master.canceller()->cancel(); });
    uint8_t buf[16];
    auto n = reader->read(buf);  // the slave is still open here: only the cancel can end this read
    t.join();
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().err, ECANCELED);
}

TEST(Pty, ProgramLookupAndStartFolder) {
    kivtest::TempDir tmp("vantor-pty-test");
    std::filesystem::path dir = tmp.path();
    {
        std::ofstream f(dir / "greet");
        f << "#!/bin/sh\necho \"hello from $(pwd)\"\n";
    }
    // owner_all gives the owner read, write and execute rights, so the script can be run.
    std::filesystem::permissions(dir / "greet", std::filesystem::perms::owner_all);

    ChildCommand found("greet");  // found through PATH of the child's environment, not ours
    // Only the child's PATH contains the temporary folder.
    found.env("PATH", dir.string() + ":/usr/bin:/bin");
    found.cwd(dir / "missing");  // not a folder: HOME of the environment is used
    found.env("HOME", dir.string());
    // pwd shows HOME, the temporary folder, because the given cwd does not exist; echo's newline
    // arrives as \r\n.
    EXPECT_EQ(runOnPty(found).output, "hello from " + dir.string() + "\r\n");

    ChildCommand missing("greet");
    // This PATH lacks the folder, so the lookup fails and spawnChild returns errno 2 as its error.
    missing.env("PATH", "/usr/bin:/bin");
    auto pair = openPtyPair(24, 80);
    auto child = spawnChild(pair->slave, missing);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().what(), "No such file or directory (os error 2)");
}

TEST(Pty, HangUpOnceAndNeverAfterReap) {
    auto pair = openPtyPair(24, 80);
    auto child = spawnChild(pair->slave, sh("sleep 30"));
    ASSERT_TRUE(child);
    auto sig = child->signaller();
    // The first hang-up sends SIGHUP to the sleeping shell, which then ends with 128 + SIGHUP.
    ASSERT_TRUE(sig.hangUp());
    EXPECT_EQ(child->wait().value_or(0), 128u + SIGHUP);
    EXPECT_TRUE(sig.hangUp());  // nothing is sent once the exit was collected
}
