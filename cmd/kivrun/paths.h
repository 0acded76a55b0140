// Lexical path helpers in the manner kivrun's commands need them.
#pragma once

#include <string>
#include <string_view>

namespace kivrun {

// Resolves repeated "/", "." and ".." without looking at the disk; "" becomes ".".
std::string cleanPath(std::string_view p);

// `p` made absolute against the current folder and cleaned.
std::string absPath(std::string_view p);

// a + "/" + b, cleaned.
std::string joinPath(std::string_view a, std::string_view b);

}  // namespace kivrun
