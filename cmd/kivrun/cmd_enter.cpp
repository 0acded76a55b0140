#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cmd/kivrun/commands.h"
#include "cmd/kivrun/maintain.h"
#include "sandbox/state.h"
#include "common/fs.h"
#include "common/proc.h"
#include "common/spawn.h"
#include "common/text.h"

extern char** environ;

namespace kivrun {

pid_t innermost(pid_t pid) {
    pid_t p = pid;
    for (int i = 0; i < 8; ++i) {
        auto children = kiv::childrenOf(p);
        if (!children || children->empty()) break;
        pid_t c = children->front();
        auto comm = kiv::readFile("/proc/" + std::to_string(c) + "/comm");
        if (comm && kiv::trimSpace(*comm) == "kivd") return c;
        p = c;
    }
    return p;
}

namespace {

// Waits for the command and ends the same way it did; a stop of the command stops kivrun too.
[[noreturn]] void continueAsParent(pid_t child) {
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGQUIT, SIG_IGN);
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(child, &status, WUNTRACED);
        if (r < 0 && errno == EINTR) continue;
        if (r == child && WIFSTOPPED(status)) {
            ::kill(::getpid(), SIGSTOP);
            ::kill(child, SIGCONT);
            continue;
        }
        break;
    }
    if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        std::signal(WTERMSIG(status), SIG_DFL);
        ::kill(::getpid(), WTERMSIG(status));
    }
    ::_exit(1);
}

}  // namespace

// Enters the namespaces of the sandbox's kivd itself rather than through nsenter: nsenter opens its
// working folder on the host before it enters, which could leave the command in a host folder outside
// the sandbox's root. Here the folder is changed only after the chroot, so it resolves inside.
Result<> cmdEnter(Args args) {
    FlagSet fs("enter");
    std::string kiv, wd;
    fs.stringVar(kiv, "kiv", "", "the kiv's folder");
    fs.stringVar(wd, "wd", "/", "working folder inside");
    if (auto r = fs.parse(args); !r) return r;
    std::vector<std::string> command = fs.rest();
    if (command.empty()) command = {"/bin/bash", "-l"};

    auto state = readState(kiv.empty() ? "." : kiv);
    if (!alive(state, kiv)) return fail("the kiv is not running");
    pid_t target = innermost(pid_t(state->pid));
    bool userns = state->launcher == "bwrap";
    std::string proc = "/proc/" + std::to_string(target);

    struct Ns {
        const char* name;
        int type;
        kiv::Fd fd;
    };
    std::vector<Ns> spaces;
    if (userns) spaces.push_back({"user", CLONE_NEWUSER, {}});
    for (auto [name, type] : {std::pair{"ipc", CLONE_NEWIPC}, {"uts", CLONE_NEWUTS}, {"pid", CLONE_NEWPID},
                              {"mnt", CLONE_NEWNS}})
        spaces.push_back({name, type, {}});
    // Everything is opened before the first namespace changes what /proc shows.
    for (auto& ns : spaces) {
        std::string path = proc + "/ns/" + ns.name;
        ns.fd = kiv::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!ns.fd) return kiv::failOS("open", path);
    }
    kiv::Fd root(::open((proc + "/root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) return kiv::failOS("open", proc + "/root");

    for (auto& ns : spaces)
        if (::setns(ns.fd.get(), ns.type) != 0) return kiv::failOS("setns", proc + "/ns/" + ns.name);
    // In the "single" map bubblewrap has denied setgroups; kivrun's own ids are already the sandbox's
    // id 0 there, so they are kept as they are.
    if (userns && state->idmap != "single") {
        if (::setgroups(0, nullptr) != 0) return kiv::failOS("setgroups", "");
        if (::setgid(0) != 0) return kiv::failOS("setgid", "0");
        if (::setuid(0) != 0) return kiv::failOS("setuid", "0");
    }
    if (::fchdir(root.get()) != 0) return kiv::failOS("chdir", proc + "/root");
    if (::chroot(".") != 0) return kiv::failOS("chroot", proc + "/root");
    if (::chdir(wd.empty() ? "/" : wd.c_str()) != 0) return kiv::failOS("chdir", wd);

    std::fflush(nullptr);
    // The command becomes a process of the sandbox's PID namespace.
    kiv::SpawnOptions o;
    o.program = command[0];
    o.argv = command;
    o.searchPath = true;
    // As after fork: the command keeps what its caller handed kivrun, ignored signals included.
    o.inheritOpen = true;
    sigset_t none;
    sigemptyset(&none);
    o.defaults = none;
    auto child = kiv::spawn(o);
    if (!child) {
        emitError(kiv::osError("exec", command[0], child.error().err));
        ::_exit(1);
    }
    continueAsParent(*child);
}

}  // namespace kivrun
