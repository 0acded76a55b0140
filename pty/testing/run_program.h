// Runs a program to its end with the given standard input and collects its output and status.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

// Spawns a program with posix_spawn and wires its standard input, output and error to three
// close-on-exec pipes. It then feeds the input and drains both outputs in one poll loop, so that
// neither side blocks on a full pipe. The loop ends when both outputs reach end of file. The
// program is then reaped and its wait status folded into one number.
extern char** environ;

namespace vantor::testing {

struct ProgramResult {
    std::string out;
    std::string err;
    int status = -1;  // exit status, or 128 + signal
};

inline ProgramResult runProgram(const std::string& path, const std::vector<std::string>& args,
                                const std::string& input = "", char** env = environ) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The dup2 copies lose close-on-exec, so only descriptors 0, 1 and 2 reach the program.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> all{path};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), env);
    // Closing the parent's copies of the child's pipe ends lets the output reads see end of file
    // once the program exits.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    ProgramResult result;
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        return result;
    }
    size_t written = 0;
    int inFd = in[1];
    // Empty input closes standard input at once, so the program sees end of file. Otherwise
    // non-blocking writes hand over only as much as the pipe takes.
    if (input.empty()) {
        ::close(inFd);
        inFd = -1;
    } else {
        ::fcntl(inFd, F_SETFL, O_NONBLOCK);
    }
    // A closed entry keeps fd -1, which poll ignores.
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {inFd, POLLOUT, 0}};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (::poll(fds, 3, -1) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !fds[i].revents) continue;
            char buf[4096];
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buf, size_t(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
            }
        }
        if (fds[2].fd >= 0 && fds[2].revents) {
            ssize_t n = ::write(fds[2].fd, input.data() + written, input.size() - written);
            if (n > 0) written += size_t(n);
            // A partial write advances written; the pipe is closed after a write error or the last
            // byte.
            if (n < 0 || written == input.size()) {
                ::close(fds[2].fd);
                fds[2].fd = -1;
            }
        }
    }
    if (fds[2].fd >= 0) ::close(fds[2].fd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    // Example: exit code 3 gives 3, and death by signal 9 gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace vantor::testing
