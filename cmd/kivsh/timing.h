// The timing log: one JSON line per remote command, for the host application.
#pragma once

#include <string>

namespace kivsh {

struct Timing {
    int64_t T = 0;           // ms since the epoch, set when written
    double connectMs = 0;
    double firstMs = 0;      // left out when 0
    double daemonMs = 0;
    double waitedMs = 0;     // left out when 0
    double totalMs = 0;
    int code = 0;
    bool fallback = false;   // left out when false
};

// The line without its newline.
std::string timingLine(const Timing& t);

// Appends the line to TARVIK_KIV_TIMING_LOG when set; never fails.
void logTiming(Timing t);

}  // namespace kivsh
