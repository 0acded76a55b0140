// The test-user helper leaves the user database, the subordinate id files and /home as it found
// them: when the last copy goes, and when its test program is killed.
#include "tests/support/test_users.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// The files that hold a line of name, and whether its home folder exists.
std::string tracesOf(const std::string& name, const std::string& home) {
    std::string found;
    // Each line of a file is counted when its first colon-separated field is exactly name, so a
    // longer name that merely starts with name does not match; each hit appends the path and a
    // space, in this fixed order.
    for (const char* f : {"/etc/passwd", "/etc/group", "/etc/shadow", "/etc/gshadow", "/etc/subuid", "/etc/subgid"}) {
        std::ifstream in(f);
        for (std::string line; std::getline(in, line);)
            if (line.starts_with(name + ":")) found += std::string(f) + " ";
    }
    struct stat st;
    // lstat rather than stat, so a home that is a dangling symlink still counts as left behind.
    if (!home.empty() && ::lstat(home.c_str(), &st) == 0) found += home;
    return found;
}

TEST(TestUser, GoesWithItsLastCopy) {
    for (bool subIDs : {true, false}) {
        SCOPED_TRACE(subIDs ? "with subordinate ids" : "without");
        auto u = kivtest::ensureUser("kivtest-self", subIDs);
        ASSERT_TRUE(u.ok);
        EXPECT_NE(u.uid, 0u);
        // The expected string follows tracesOf's file order, so equality needs each file matched
        // exactly once, with the home last.
        std::string all = subIDs ? "/etc/passwd /etc/group /etc/shadow /etc/gshadow /etc/subuid /etc/subgid " + u.home
                                 : "/etc/passwd /etc/group /etc/shadow /etc/gshadow " + u.home;
        EXPECT_EQ(tracesOf(u.name, u.home), all);
        auto again = kivtest::ensureUser("kivtest-self", subIDs);
        EXPECT_EQ(again.name, u.name);
        std::string name = u.name, home = u.home;
        // Dropping one of the two copies must leave every trace in place; only clearing the last
        // copy removes them.
        u = {};
        EXPECT_EQ(tracesOf(name, home), all);
        again = {};
        EXPECT_EQ(tracesOf(name, home), "");
    }
}

TEST(TestUser, KilledProgramLeavesNothing) {
    int ready[2];
    // The pipe lets the child report whether setup worked before the parent looks.
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    pid_t pid = fork();
    if (pid == 0) {
        auto u = kivtest::ensureUser("kivtest-killed", true);
        char c = u.ok ? '1' : '0';
        (void)!write(ready[1], &c, 1);
        // The child blocks until killed, so no destructor of u ever runs.
        pause();
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    close(ready[1]);
    char c = 0;
    EXPECT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    // The child's user is expected to be the base name plus its pid.
    std::string name = "kivtest-killed-" + std::to_string(pid), home = "/home/" + name;
    EXPECT_EQ(c, '1');
    EXPECT_NE(tracesOf(name, home), "");
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    // Traces may vanish only some time after the kill, so the check polls every 50 ms for up to 30
    // seconds.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (tracesOf(name, home) != "" && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(tracesOf(name, home), "");
}

}  // namespace
