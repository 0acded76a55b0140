// The offline shims for git, curl and wget, the login profile that puts them first on PATH, and
// their removal when a sandbox starts without offline egress.
#pragma once

#include <string>

#include "common/error.h"

namespace kivd {

// Writes the three shims into dir (made with its parents).
kiv::Result<> writeShims(const std::string& dir);

// Writes the login profile at path that puts dir first on PATH unless PATH holds it already.
kiv::Result<> writeProfile(const std::string& path, const std::string& dir);

// Removes the login profile and /opt/tarvik/offline; never fails.
void clearEgress();

// The text of one shim (tool: "git", "curl" or "wget") for the shim folder dir.
std::string shimText(const std::string& tool, const std::string& dir);

}  // namespace kivd
