/*
 * Reports a kiv: whether it runs, kivd's port, the byte size of its upper layer, and, when a state
 * record is readable, its recorded pid, launcher, id map, overlay and image.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include "cmd/kivrun/commands.h"
#include "cmd/kivrun/maintain.h"
#include "sandbox/process_tree.h"
#include "sandbox/state.h"
#include "common/fs.h"
#include "common/tree.h"

namespace kivrun {

// Gives 0 when the folder cannot be opened, including when it is missing or is a symbolic link
// (O_NOFOLLOW).
int64_t dirBytes(const std::string& folder) {
    kiv::Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return fd ? kiv::treeBytes(fd.get()) : 0;
}

// Never fails once the flags parse; an empty --kiv is the current folder.
Result<> cmdStatus(Args args) {
    FlagSet fs("status");
    std::string kiv, portFile;
    fs.stringVar(kiv, "kiv", "", "the kiv's folder");
    fs.stringVar(portFile, "port-file", "", "kivd's port file");
    if (auto r = fs.parse(args); !r) return r;
    auto state = readState(kiv.empty() ? "." : kiv);
    bool running = alive(state, kiv);
    nlohmann::json answer;
    answer["ok"] = true;
    answer["running"] = running;
    // The port file is read only for a running kiv with --port-file given; otherwise the port is
    // 0.
    answer["port"] = running && !portFile.empty() ? readPort(portFile) : 0;
    answer["upper_bytes"] = dirBytes(kiv.empty() ? "upper" : kiv + "/upper");
    if (state) {
        answer["pid"] = state->pid;
        answer["launcher"] = state->launcher;
        answer["idmap"] = state->idmap;
        answer["overlay"] = state->overlay;
        answer["image"] = state->image;
    }
    emit(answer);
    return {};
}

}  // namespace kivrun
