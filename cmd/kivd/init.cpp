#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cmd/kivd/config.h"
#include "cmd/kivd/daemon.h"
#include "common/error.h"
#include "common/spawn.h"

extern char** environ;

namespace kivd {

int runInit(int argc, char** argv) {
    std::string self = "/proc/self/exe";
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) self.assign(buf, size_t(n));

    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, "KIVD_INIT_CHILD=", 16) != 0) env.emplace_back(*e);
    env.emplace_back("KIVD_INIT_CHILD=1");
    // PID 1 keeps no use for the token: its copy in the original block is blanked once the child has it.
    kiv::SpawnOptions o;
    o.program = self;
    o.argv.push_back(self);
    for (int i = 1; i < argc; ++i) o.argv.emplace_back(argv[i]);
    o.env = std::move(env);

    // As PID 1 a signal without a handler is dropped: take the forwarded ones on a thread instead.
    sigset_t fwd;
    sigemptyset(&fwd);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&fwd, s);
    ::pthread_sigmask(SIG_BLOCK, &fwd, nullptr);

    auto spawned = kiv::spawn(o);
    scrubToken();
    if (!spawned) {
        std::string msg = "kivd init: fork/exec " + self + ": " + spawned.error().msg + "\n";
        (void)!::write(2, msg.data(), msg.size());
        return 1;
    }
    pid_t child = *spawned;

    std::thread([child, fwd] {
        for (;;) {
            int sig = 0;
            if (::sigwait(&fwd, &sig) == 0) ::kill(child, sig);
        }
    }).detach();

    for (;;) {
        int status = 0;
        pid_t p = ::wait4(-1, &status, 0, nullptr);
        if (p < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        if (p != child) continue;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        return 1;
    }
}

}  // namespace kivd
