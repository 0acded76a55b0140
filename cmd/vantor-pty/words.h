// recordShell-like word splitting for the playground's `new`: POSIX quoting without any expansion.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace vantor::cli {

// Spaces and tabs separate words; single quotes keep everything literally; in double quotes a
// backslash escapes only $ ` " and \; outside quotes it escapes any character; "#" at the start of
// a word comments out the rest. An open quote fails with "missing closing quote".
Result<std::vector<std::string>> splitWords(std::string_view text);

}  // namespace vantor::cli
