/*
 * Decides whether a recorded launcher still belongs to one sandbox folder, and takes an exclusive
 * flock on that folder, retrying the lock whenever a signal interrupts it.
 */
#include "cmd/kivrun/sandbox.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>

#include "cmd/kivrun/paths.h"
#include "cmd/kivrun/proctree.h"

namespace kivrun {

bool alive(const std::optional<State>& state, const std::string& kiv) {
    return alive(state) && launcherOf(pid_t(state->pid), absPath(kiv.empty() ? "." : kiv));
}

kiv::Result<kiv::Fd> lockKiv(const std::string& kiv) {
    kiv::Fd fd(::open(kiv.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        // A missing path or a non-folder gives an empty Fd, meaning no lock, not an error.
        if (errno == ENOENT || errno == ENOTDIR) return kiv::Fd();
        return kiv::failOS("open", kiv);
    }
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return kiv::failOS("lock", kiv);
    }
    return fd;
}

}  // namespace kivrun
