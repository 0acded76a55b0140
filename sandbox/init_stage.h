// The init stage: inside the launcher's new namespaces it mounts the sandbox root as an overlay,
// prepares it, pivots into it and becomes kivd.
#pragma once

#include <string>
#include <vector>

#include "sandbox/in_root.h"
#include "sandbox/overlay.h"
#include "sandbox/records.h"
#include "common/error.h"

namespace kivrun {

// Makes `path` (0755, parents too) unless it is a folder already.
kiv::Result<> ensureDir(const std::string& path);

struct Prepared {
    std::vector<std::string> shadows;  // shadow folders bound
    std::vector<std::string> made;     // folders made as their mount points
};

// /proc, /dev, /sys, /tmp, kivd, the name-service files, the binds and the APT setting in the new root.
kiv::Result<Prepared> prepareRoot(const std::string& merged, const Spec& spec);

// The image has its own regular file at `path`, reached through a link inside the root.
bool imageLinksFile(RootFS& root, const std::string& path);

// The hidden `init SPEC`; does not return when kivd starts.
kiv::Result<> stageInit(const std::vector<std::string>& args);

}  // namespace kivrun
