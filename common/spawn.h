// Starting programs. Every program of the tree starts its children through spawn(), so each child
// begins alike: its signal handling reset, nothing blocked, and no descriptor it was not given.
#pragma once

#include <csignal>
#include <fcntl.h>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/types.h>
#include <vector>

#include "common/error.h"

namespace kiv {

// The argv/envp form of `v`: its texts and a closing null; valid while `v` lives unchanged.
std::vector<char*> cStrings(const std::vector<std::string>& v);

// Every signal number, the C library's internal ones included: an ignored one would pass through
// exec like any other.
sigset_t everySignal();

// One descriptor of the child, set up in the child in the order given: a copy of `source` (the
// child's descriptor at that point, so an earlier target may be a later source), or `path` opened
// with `flags`. A terminal opened after setsid becomes the child's controlling terminal.
struct SpawnFd {
    int target = -1;
    int source = -1;
    std::string path;
    int flags = 0;

    static SpawnFd copy(int source, int target) { return {target, source, {}, 0}; }
    static SpawnFd open(int target, std::string path, int flags) { return {target, -1, std::move(path), flags}; }
    static SpawnFd null(int target) { return open(target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY); }
};

struct SpawnOptions {
    std::string program;                              // run as given, or looked up in PATH (searchPath)
    std::vector<std::string> argv;                    // argument 0 first
    std::optional<std::vector<std::string>> env;      // none: this process's environment
    bool searchPath = false;                          // a program without a slash is looked up in PATH
    std::vector<SpawnFd> fds;                         // 0, 1 and 2 stay ours unless given here
    // Descriptors this process holds without close-on-exec stay open in the child too, as through
    // fork and exec: for a command a user runs as if from their own shell.
    bool inheritOpen = false;
    std::string cwd;                                  // empty: ours
    bool setsid = false;                              // a session of its own
    bool processGroup = false;                        // a process group of its own
    std::optional<std::pair<uid_t, gid_t>> ids;       // switched to before cwd is entered
    // Signals set to their default handling. Any other keeps an ignored disposition, as after fork;
    // a handler never survives. None: every signal.
    std::optional<sigset_t> defaults;
};

// Starts the program and returns its pid once it runs it; a failure of any step in the child comes
// back as the error (its errno kept), the child reaped. Every descriptor but 0, 1, 2 and those of
// `fds` closes at exec (unless inheritOpen); the child starts with no signal blocked. The child shares this process's
// memory until exec where the kernel allows it, so a daemon with many threads spawns cheaply.
Result<pid_t> spawn(const SpawnOptions& o);

// posix_spawn attributes for tests and benchmarks that drive posix_spawn themselves: no signal
// blocked, the signals of `defaults` (every one unless given) at their default handling; `extraFlags`
// adds e.g. POSIX_SPAWN_SETSID.
class SpawnAttr {
public:
    explicit SpawnAttr(short extraFlags = 0);
    explicit SpawnAttr(const sigset_t& defaults, short extraFlags = 0);
    ~SpawnAttr() { posix_spawnattr_destroy(&a_); }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
    posix_spawnattr_t* get() { return &a_; }

private:
    posix_spawnattr_t a_;
};

// posix_spawn file actions, destroyed with the object.
class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&fa_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&fa_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &fa_; }

private:
    posix_spawn_file_actions_t fa_;
};

}  // namespace kiv
