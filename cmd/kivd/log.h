#pragma once

#include <string_view>

namespace kivd {

// One log line on standard error: "kivd 2026/12/14 15:04:05.000000 message".
void logf(std::string_view msg);

}  // namespace kivd
