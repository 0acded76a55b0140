// Mounting a sandbox root: the kernel's overlay file system, or fuse-overlayfs where the kernel refuses.
#pragma once

#include <string>

#include "common/error.h"

namespace kivrun {

// Mounts lower/upper/work on merged and answers "kernel" or "fuse". Without `noKernel` the kernel
// overlay is tried with "userxattr", then without; then fuse-overlayfs when `fuse` is given. The error
// is "overlay: " and the notes of every try joined by "; ". fuse-overlayfs refuses paths holding
// ",", ":" or "\", which it cannot escape.
kiv::Result<std::string> mountOverlayMode(const std::string& lower, const std::string& upper,
                                          const std::string& work, const std::string& merged, bool noKernel,
                                          const std::string& fuse);

// The overlay option text; ",", ":" and "\" in the paths are escaped with "\" so that a path cannot
// end one option and begin another.
std::string overlayOptions(const std::string& lower, const std::string& upper, const std::string& work);

}  // namespace kivrun
