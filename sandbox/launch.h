// The two launchers' command lines (unshare as root, bubblewrap otherwise), the id maps of a
// bubblewrap sandbox with subordinate ids, and starting and running helper programs.
#pragma once

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "sandbox/host_facts.h"
#include "sandbox/records.h"
#include "common/error.h"

namespace kivrun {

struct LaunchCommand {
    std::string program;
    std::vector<std::string> args;  // without the program itself
};

LaunchCommand unshareCommand(const std::string& unshare, const std::string& self, const std::string& kiv);

// What the bubblewrap line is made from; paths are host paths.
struct BwrapInput {
    std::string bwrap;
    std::string lower;  // the image's root in the store
    std::string kiv;    // absolute sandbox folder
    std::string self;   // the running kivrun
    std::string kivd;   // absolute
    bool subuid = false;
    std::string resolv;  // the host's resolv.conf resolved, or empty
    std::string fuse;    // fuse-overlayfs, or empty
    std::vector<BindSpec> binds;
};

// The line and the inside paths it makes for spec.json.
struct BwrapPlan {
    LaunchCommand cmd;
    std::string resolv;  // "/.tarv/resolv.conf" when bound
    std::string fuse;    // "/.tarv/fuse-overlayfs" when bound
    std::vector<BindSpec> binds;  // sources as /.tarv/b/N
};

BwrapPlan bwrapCommand(const BwrapInput& in);

// Reads bubblewrap's report from `info`, writes the maps of its child, then lets it go on by one
// byte to `block`.
kiv::Result<> mapIDs(int info, int block, const IDMap& idmap);

struct ProcessOptions {
    std::vector<std::string> env;         // exactly this environment
    bool inheritEnv = false;              // or kivrun's own
    int stdinFd = -1;                     // -1: the null device
    int stdoutFd = -1;                    // -1: the null device
    int stderrFd = -1;                    // -1: the null device
    std::vector<std::pair<int, int>> fds;  // (descriptor of ours, number in the child)
    bool setsid = false;
};

// Starts `program` (argument 0 is the program as given); every other descriptor stays closed in it.
kiv::Result<pid_t> spawnProcess(const std::string& program, const std::vector<std::string>& args,
                                const ProcessOptions& opts);

}  // namespace kivrun
