// The change list: what was added, changed or deleted on the root file system since the baseline.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/error.h"

namespace kivd {

// The JSON array of the changes op: `paths` are extra folders to skip, env["keep"] a comma-separated
// list of paths that reopen skipped ones.
kiv::Result<std::string> changes(const std::vector<std::string>& paths, const std::map<std::string, std::string>& env);

}  // namespace kivd
