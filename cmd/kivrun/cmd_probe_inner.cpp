#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cmd/kivrun/commands.h"
#include "sandbox/overlay.h"
#include "common/fs.h"

namespace kivrun {

// Runs inside the probe's namespaces: mounts an overlay over the probe folder and checks that a
// write lands in the upper layer.
void probeInner(Args args) {
    nlohmann::json answer;
    answer["uid"] = ::getuid();
    if (args.empty()) {
        answer["error"] = "no dir";
        emit(answer);
        return;
    }
    std::string d = args[0];
    std::string fuse = args.size() > 1 ? args[1] : "";
    std::string merged = d + "/merged";
    auto mode = mountOverlayMode(d + "/lower", d + "/upper", d + "/work", merged, false, fuse);
    if (!mode) {
        answer["overlay"] = "none";
        answer["error"] = mode.error().msg;
        emit(answer);
        return;
    }
    (void)kiv::writeFileAtomic(merged + "/g", "y", 0644);
    ::unlink((merged + "/f").c_str());
    struct stat st;
    bool written = ::stat((d + "/upper/g").c_str(), &st) == 0;
    ::umount2(merged.c_str(), MNT_DETACH);
    if (written) {
        answer["overlay"] = *mode;
    } else {
        answer["overlay"] = "none";
        answer["error"] = "upper layer not written";
    }
    emit(answer);
}

}  // namespace kivrun
