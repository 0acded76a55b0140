// Lexical path helpers shared by the sandbox programs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kiv {

// Resolves repeated "/", "." and ".." without looking at the disk; "" becomes ".".
std::string cleanPath(std::string_view p);

// `p` made absolute against the current folder and cleaned.
std::string absPath(std::string_view p);

// a + "/" + b, cleaned.
std::string joinPath(std::string_view a, std::string_view b);

// The entries of a PATH-style list in order, empty ones kept ("" is one empty entry).
std::vector<std::string> pathEntries(std::string_view list);

}  // namespace kiv
