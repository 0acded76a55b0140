/*
 * Probes the host's bwrap, fuse-overlayfs and a folder, then prints the probe result as JSON.
 */
#include <cstdlib>

#include "cmd/kivrun/commands.h"
#include "sandbox/probe.h"

namespace kivrun {

Result<> cmdProbe(Args args) {
    FlagSet fs("probe");
    std::string bwrap, fuse, dir;
    const char* tmp = std::getenv("TMPDIR");
    fs.stringVar(bwrap, "bwrap", "", "bwrap to use");
    fs.stringVar(fuse, "fuse-overlayfs", "", "fuse-overlayfs to use");
    // The default folder is $TMPDIR when it is set and non-empty, otherwise /tmp.
    fs.stringVar(dir, "dir", tmp && *tmp ? tmp : "/tmp", "a folder on the disk kives will use");
    if (auto r = fs.parse(args); !r) return r;
    emit(probeJSON(probe(bwrap, fuse, dir)));
    return {};
}

}  // namespace kivrun
