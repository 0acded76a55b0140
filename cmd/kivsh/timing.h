// The timing log: one JSON line per remote command, for the host application.
#pragma once

#include <string>

namespace kivsh {

struct Timing {
    int64_t T = 0;           // ms since the epoch, set when written
    double ConnectMs = 0;
    double FirstMs = 0;      // left out when 0
    double DaemonMs = 0;
    double WaitedMs = 0;     // left out when 0
    double TotalMs = 0;
    int Code = 0;
    bool Fallback = false;   // left out when false
};

// The line without its newline.
std::string timingLine(const Timing& t);

// Appends the line to TARVIK_KIV_TIMING_LOG when set; never fails.
void logTiming(Timing t);

}  // namespace kivsh
