/*
 * Runs the vantor-pty fixture command as a child on a fresh pseudo-terminal and plays the
 * terminal's side by hand from the master end. FixtureOnPty spawns the child in a new session with
 * the slave as its three standard streams, gathers everything read from the master into one
 * growing buffer, and kills and reaps the child when it is destroyed. Each test case reads up to
 * the query, types a scripted answer, checks the verdict line, then types input and checks the
 * echo.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "common/fs.h"

namespace vantor::cli {
namespace {

using kiv::Fd;

// The fixture on a pseudo-terminal of the test's own, which plays the terminal's part by hand.
class FixtureOnPty {
public:
    FixtureOnPty() {
        int master = -1, slave = -1;
        // If openpty fails, the constructor returns with pid_ still -1, which the test's ASSERT_GT
        // on pid() catches.
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return;
        master_.reset(master);
        Fd slaveFd(slave);
        ::fcntl(master, F_SETFD, FD_CLOEXEC);
        ::fcntl(slave, F_SETFD, FD_CLOEXEC);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The dup2 actions run in the child; dup2 clears close-on-exec on the new descriptors, so
        // with FD_CLOEXEC set on both originals the child keeps only its copies at 0, 1 and 2.
        for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_adddup2(&actions, slave, fd);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // POSIX_SPAWN_SETSID starts the child in a new session, detached from the test process's
        // own controlling terminal.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
        std::string program = std::string(KIV_BIN_DIR) + "/vantor-pty";
        char fixture[] = "fixture";
        char* argv[] = {program.data(), fixture, nullptr};
        // On a failed spawn pid_ is set back to -1, so the destructor kills and waits for nothing.
        if (posix_spawn(&pid_, program.c_str(), &actions, &attr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    ~FixtureOnPty() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Everything read until `marker` has appeared, or what came within 5 s.
    std::string readUntil(const std::string& marker) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Polls in 100 ms steps, so the deadline is checked even while nothing arrives; a read of
        // 0 or an error ends the loop early.
        while (seen_.find(marker) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{master_.get(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[512];
            ssize_t n = ::read(master_.get(), buf, sizeof buf);
            if (n <= 0) break;
            seen_.append(buf, size_t(n));
        }
        // Returns all of seen_, not only the new part, so each later expectation repeats the
        // output already checked.
        return seen_;
    }
    // The write result is discarded; a short or failed write shows up as a mismatch in the next
    // readUntil.
    void type(const std::string& bytes) { (void)!::write(master_.get(), bytes.data(), bytes.size()); }
    pid_t pid() const { return pid_; }

private:
    Fd master_;
    pid_t pid_ = -1;
    std::string seen_;
};

TEST(Fixture, ReportsTheTerminalsAnswerAndEchoes) {
    struct Case {
        std::string answer;
        std::string verdict;
    };
    // The second case shows escapeBytes's escapes for a tab, a double quote and byte 0x01; the
    // third differs from the good answer only in its digit.
    const Case cases[] = {
        {"\x1b[0n", "\rQUERY_RESPONSE_OK bytes=ESC[0n\r\n"},
        {"a\t\"\x01", "\rQUERY_RESPONSE_BAD bytes=a\\t\\\"\\x01\r\n"},
        {"\x1b[3n", "\rQUERY_RESPONSE_BAD bytes=\\x1b[3n\r\n"},
    };
    for (const Case& c : cases) {
        FixtureOnPty fixture;
        ASSERT_GT(fixture.pid(), 0);
        const std::string head = "\x1b[1;35mQUERY_FIXTURE pid=" + std::to_string(fixture.pid()) + "\x1b[0m\r\n\x1b[5n";
        // Reading exactly up to the query checks that the banner and the query arrive, in that
        // order, before anything is typed.
        ASSERT_EQ(fixture.readUntil("\x1b[5n"), head);
        fixture.type(c.answer);
        const std::string ready = "FIXTURE_READY type anything; Ctrl-D exits\r\n";
        EXPECT_EQ(fixture.readUntil(ready), head + c.verdict + ready);
        // Raw mode turned the signal keys off, so 0x03 reaches the fixture as plain data and is
        // echoed back instead of interrupting it.
        fixture.type("hi\x03");
        EXPECT_EQ(fixture.readUntil("echo: hi\x03"), head + c.verdict + ready + "echo: hi\x03");
    }
}

}  // namespace
}  // namespace vantor::cli
