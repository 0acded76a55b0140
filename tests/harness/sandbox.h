// A mini sandbox for tests, started the way the runner's init stage starts kivd: inside
// `unshare -m -p -f --propagation private` (plus -n for a network of its own), an overlay root over a
// test root, /proc, /dev and /sys (read-only), kivd bound at /opt/tarvik/bin/kivd, pivot_root, then
// exec of kivd with the given environment. Everything it starts lives in those namespaces, so stopping
// the namespace's first process leaves nothing mounted or running.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "common/error.h"
#include "common/fs.h"
#include "tests/harness/testroot.h"

namespace kivtest {

struct SandboxOptions {
    // kivd's environment (KIVD_* and anything else). PATH defaults to the usual system folders;
    // KIVD_LISTEN to 127.0.0.1:0, KIVD_PORT_FILE to /run/kivtest.port, KIVD_TOKEN to "test-token".
    std::map<std::string, std::string> env;
    bool ownNetwork = false;
    // The overlay's lower layer; default: the shared busybox root.
    std::string lower;
    // A host folder that keeps upper/ and work/ across starts; default: a tmpfs that dies with the sandbox.
    std::string persist;
    // Host files or folders bound into the root before pivot_root: inside path -> host path.
    std::map<std::string, std::string> binds;
    std::string kivd;  // default: the built kivd
};

class Sandbox {
public:
    // Starts and waits (up to 15 s) for the port file. The error carries kivd's log.
    static kiv::Result<std::unique_ptr<Sandbox>> start(SandboxOptions opts);
    ~Sandbox();

    int port() const { return port_; }
    const std::string& token() const { return token_; }
    // Host pid of the namespace's first process (kivd in PID-1 mode) and of the unshare process.
    pid_t pid() const { return pid1_; }

    // A host path for a path inside the sandbox's root, through /proc/<pid>/root.
    std::string hostPath(const std::string& inside) const;
    // kivd's standard error and output so far.
    std::string log() const;

    // A TCP connection to kivd on 127.0.0.1 inside the sandbox's network.
    kiv::Result<kiv::Fd> dial() const;

    // Sends sig to the namespace's first process.
    void signal(int sig) const;
    // Waits up to timeoutSec for the sandbox to end; its exit status (unshare passes PID 1's on), or
    // nullopt on time-out.
    std::optional<int> wait(int timeoutSec);
    // SIGTERM, then SIGKILL after a grace period; removes the staging folder. Returns the exit status.
    int stop();

    // Host pids of the processes inside the sandbox's PID namespace.
    std::vector<pid_t> processes() const;

private:
    Sandbox() = default;
    std::unique_ptr<TempDir> stage_;
    pid_t launcher_ = -1, pid1_ = -1;
    int port_ = 0;
    std::string token_, portFile_;
    bool ownNetwork_ = false;
    std::optional<int> status_;
};

}  // namespace kivtest
