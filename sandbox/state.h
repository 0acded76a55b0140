// What kivrun's commands share about a sandbox folder: its running state, whether its launcher
// still runs, kivd's port, and the folder's lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sandbox/records.h"
#include "common/error.h"
#include "common/fs.h"

namespace kivrun {

// KIV/state.json parsed; none when it cannot be read or parsed. An empty `kiv` is the current folder.
std::optional<State> readState(const std::string& kiv);

// The recorded launcher still runs: a live process other than kivrun and its parent, named bwrap,
// kivrun or unshare, whose command line names the sandbox folder `kiv` (a pid reused by another
// sandbox's launcher, or by anything else, is not ours).
bool alive(const std::optional<State>& state, const std::string& kiv);

// The decimal port in `file`, white space trimmed; 0 when unreadable or not a number.
int64_t readPort(const std::string& file);

// A TCP connection to 127.0.0.1:port succeeds within 300 ms.
bool portOpen(int64_t port);

// An exclusive lock on the sandbox folder itself, held until the descriptor closes; the descriptor is
// close-on-exec so no launcher inherits it. A missing folder, or a file, needs no lock
// (an empty Fd).
kiv::Result<kiv::Fd> lockKiv(const std::string& kiv);

}  // namespace kivrun
