#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "cmd/kivrun/commands.h"
#include "cmd/kivrun/maintain.h"
#include "sandbox/process_tree.h"
#include "sandbox/state.h"
#include "common/fs.h"

namespace kivrun {

namespace {

int64_t bytesIn(int dirfd) {
    int64_t total = 0;
    DIR* d = ::fdopendir(dirfd);
    if (!d) {
        ::close(dirfd);
        return 0;
    }
    while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        struct stat st;
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode)) {
            total += st.st_size;
        } else if (S_ISDIR(st.st_mode)) {
            int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) total += bytesIn(sub);
        }
    }
    ::closedir(d);
    return total;
}

}  // namespace

int64_t dirBytes(const std::string& folder) {
    allowDeepTrees();
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return fd < 0 ? 0 : bytesIn(fd);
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
