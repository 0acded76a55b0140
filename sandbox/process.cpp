/*
 * Runs a helper program to its end, capturing its output through a pipe, and turns wait statuses
 * into text. runCapture fills RunResult: if the pipe or spawn fails, started stays false and
 * startError is set; otherwise the output is read to end of file and the wait status is stored.
 * ok() and text() read these fields.
 */
#include "sandbox/process.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/error.h"
#include "common/fs.h"
#include "common/spawn.h"

extern char** environ;

namespace kivrun {

bool RunResult::ok() const { return started && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

std::string RunResult::text() const { return started ? waitText(status) : startError; }

std::string waitText(int status) {
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 0) return "<nil>";
        return "exit status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        std::string d = strsignal(WTERMSIG(status));
        // The first letter is lowered, so "Killed" becomes "signal: killed".
        if (!d.empty() && d[0] >= 'A' && d[0] <= 'Z') d[0] = char(d[0] - 'A' + 'a');
        return "signal: " + d;
    }
    return "wait status " + std::to_string(status);
}

RunResult runCapture(const std::vector<std::string>& argv, const std::vector<std::string>* env, bool withStderr) {
    RunResult res;
    int p[2];
    // O_CLOEXEC keeps the pipe ends out of the child except where they are copied to descriptors 1
    // and 2.
    if (::pipe2(p, O_CLOEXEC) != 0) {
        res.startError = "pipe: " + kiv::errnoText(errno);
        return res;
    }
    kiv::Fd rd(p[0]), wr(p[1]);
    kiv::SpawnOptions o;
    o.program = argv.at(0);
    o.argv = argv;
    if (env) o.env = *env;
    o.fds = {kiv::SpawnFd::null(0), kiv::SpawnFd::copy(wr.get(), 1),
             withStderr ? kiv::SpawnFd::copy(wr.get(), 2) : kiv::SpawnFd::null(2)};
    auto pid = kiv::spawn(o);
    // The parent's write end is closed right after spawning; otherwise read would never see end of
    // file and the loop below would not finish.
    wr.reset();
    if (!pid) {
        res.startError = "fork/exec " + argv[0] + ": " + pid.error().msg;
        return res;
    }
    res.started = true;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(rd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        res.output.append(buf, size_t(n));
    }
    // Output is drained before waiting, so a child that fills the pipe cannot block forever; the
    // wait retries on EINTR.
    while (::waitpid(*pid, &res.status, 0) < 0 && errno == EINTR) {}
    return res;
}

}  // namespace kivrun
