// One client connection: its 64 KiB buffered reader and the lock around every frame written.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "proto/reader.h"

namespace kivd {

using Steady = std::chrono::steady_clock;

struct Conn {
    explicit Conn(int fd) : fd(fd), r(fd, 64 * 1024) {}

    int fd;  // owned by serve
    proto::Reader r;
    std::mutex mu;

    kiv::Result<> frame(uint8_t kind, std::string_view payload);
    // A frame of the next n bytes waiting in the pipe, moved to the socket without copying them here.
    kiv::Result<> framePipe(uint8_t kind, int pipeFd, size_t n);
    // The exit frame; encoding and write errors are ignored.
    void exit(int code, const std::string& signal, double ms, double waitedMs);
    // An error frame with the error's text, then exit 125.
    void fail(Steady::time_point start, const kiv::Error& err);
    void fail(Steady::time_point start, const std::string& msg) { fail(start, kiv::Error(msg)); }
};

double msSince(Steady::time_point start);

}  // namespace kivd
