// Lines on the daemon's standard error. Error texts can carry what a client sent (attachment ids,
// program names), so control characters are escaped before they reach a terminal or a log.
#pragma once

#include <string>
#include <string_view>

namespace vantor::daemon {

// `text` with C0 and C1 control characters, DEL and the backslash written as escapes.
std::string escapeControls(std::string_view text);

// Writes `text` escaped, then a line feed, in one write.
void writeStderrLine(std::string_view text);

}  // namespace vantor::daemon
