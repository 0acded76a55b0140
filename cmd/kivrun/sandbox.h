// Whether a sandbox folder's recorded launcher is still that sandbox's, and the folder's lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cmd/kivrun/spec.h"
#include "cmd/kivrun/up.h"
#include "common/error.h"
#include "common/fs.h"

namespace kivrun {

// alive(state) of a recorded launcher whose command line also names the sandbox folder `kiv` (an
// empty `kiv` is the current folder): a pid reused by another sandbox's launcher, or by anything else,
// is not ours.
bool alive(const std::optional<State>& state, const std::string& kiv);

// An exclusive lock on the sandbox folder itself, held until the descriptor closes; the descriptor is
// close-on-exec so no launcher inherits it. A missing folder, or a file, needs no lock
// (an empty Fd).
kiv::Result<kiv::Fd> lockKiv(const std::string& kiv);

}  // namespace kivrun
