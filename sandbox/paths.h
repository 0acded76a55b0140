// Lexical path helpers in the manner kivrun's commands need them.
#pragma once

#include <string>
#include <string_view>

#include "common/path.h"

namespace kivrun {

using kiv::cleanPath;

// `p` made absolute against the current folder and cleaned.
std::string absPath(std::string_view p);

// a + "/" + b, cleaned.
std::string joinPath(std::string_view a, std::string_view b);

}  // namespace kivrun
