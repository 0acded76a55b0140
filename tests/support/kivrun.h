// Helpers for kivrun's tests: running the built program, test users, temporary folders.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "sandbox/process_tree.h"
#include "common/fs.h"
#include "common/proc.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_users.h"

namespace kivrun::testing {

using kivtest::becomeUser;
using kivtest::ensureUser;
using kivtest::TestUser;

inline std::string kivrunPath() { return std::string(KIV_BIN_DIR) + "/kivrun"; }

struct Ran {
    int status = -1;  // exit status, or 128+signal
    std::string out;
    std::string err;
};

// Runs argv (argv[0] a path) with standard input from `input`, capturing standard output and error.
// `setup` runs in the child before exec (for example to change user).
inline Ran runProgram(const std::vector<std::string>& argv, const std::vector<std::string>* env = nullptr,
                      std::function<void()> setup = nullptr) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (setup) setup();
        std::vector<char*> av;
        for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
        av.push_back(nullptr);
        if (env) {
            std::vector<char*> ev;
            for (const auto& e : *env) ev.push_back(const_cast<char*>(e.c_str()));
            ev.push_back(nullptr);
            execve(av[0], av.data(), ev.data());
        } else {
            execv(av[0], av.data());
        }
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    Ran r;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_ = 2;
    while (open_ > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !fds[i].revents) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_;
            } else {
                (i == 0 ? r.out : r.err).append(buf, size_t(n));
            }
        }
    }
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

inline Ran kivrun(const std::vector<std::string>& args, const std::vector<std::string>* env = nullptr,
                  std::function<void()> setup = nullptr) {
    std::vector<std::string> argv{kivrunPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv, env, std::move(setup));
}

// Switches the calling (child) process to the user for good.
inline void becomeUserOrExit(const TestUser& u) {
    if (!becomeUser(u)) _exit(126);
}

// Runs fn in a child process as the user and returns its exit status (fn's result).
inline int asUser(const TestUser& u, const std::function<int()>& fn) {
    pid_t pid = fork();
    if (pid == 0) {
        becomeUserOrExit(u);
        _exit(fn());
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// A temporary folder that every user can enter, removed with everything in it.
// Processes, zombies aside, whose command line names `text` (a test's folder).
inline std::vector<pid_t> processesNaming(const std::string& text) {
    std::vector<pid_t> out;
    for (pid_t p : killOrder(1)) {
        auto c = kiv::readFile("/proc/" + std::to_string(p) + "/cmdline");
        bool zombie = kiv::processState(p) == 'Z';
        if (p != getpid() && c && c->find(text) != std::string::npos && !zombie) out.push_back(p);
    }
    return out;
}

using kivtest::TempDir;

// A copy of the built kivrun in a world-readable folder, for runs as plain users (the build tree may
// sit under a folder only root can enter).
inline std::string publicKivrun(const TempDir& dir) {
    std::string dst = dir / "kivrun";
    std::string cmd = "cp " + kivrunPath() + " " + dst + " && chmod 755 " + dst;
    if (std::system(cmd.c_str()) != 0) return {};
    return dst;
}

}  // namespace kivrun::testing
