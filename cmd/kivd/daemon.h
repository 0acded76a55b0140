#pragma once

#include <atomic>
#include <cstdint>

namespace kivd {

extern std::atomic<int64_t> activeConns;
extern std::atomic<int64_t> lastActivity;  // nanoseconds since the Unix epoch
extern std::atomic<int> ownPort;

// kivd's entry: --version, PID-1 mode, then start-up and serving. Returns only the exit status of
// the PID-1 mode or the version print; the daemon itself ends with _exit.
int kivdMain(int argc, char** argv);

// PID-1 mode: runs this executable again as a child, forwards signals to it and reaps every orphan.
int runInit(int argc, char** argv);

}  // namespace kivd
