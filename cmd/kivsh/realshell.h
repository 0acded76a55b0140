// The real shell that every call kivsh doesn't carry into a sandbox goes to.
#pragma once

#include <string>
#include <vector>

#include "common/path.h"

namespace kivsh {

using kiv::cleanPath;

// TARVIK_KIV_REAL_SHELL, else the first bash, then sh, on PATH that isn't kivsh itself, else /bin/sh.
std::string realShell();

// Replaces kivsh with the real shell, same arguments and environment; exits 127 when that fails.
[[noreturn]] void native(const std::vector<std::string>& args);

}  // namespace kivsh
