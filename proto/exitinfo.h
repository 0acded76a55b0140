// ExitInfo, the payload of the exit frame, and the texts of the signals that end commands.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace proto {

struct ExitInfo {
    int code = 0;
    std::string signal;   // left out when empty
    double ms = 0;        // milliseconds with microsecond resolution
    double waitedMs = 0;  // left out when 0
};

// {"code":N,"signal":"...","ms":X,"waited_ms":Y} with the empty optional keys left out.
std::string encodeExitInfo(const ExitInfo& e);
kiv::Result<ExitInfo> decodeExitInfo(std::string_view payload);

// "interrupt" for 2, "terminated" for 15, ...; "signal N" for numbers without a text.
std::string signalText(int sig);

}  // namespace proto
