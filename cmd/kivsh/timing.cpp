#include "cmd/kivsh/timing.h"

#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "cmd/kivsh/settings.h"
#include "common/fs.h"
#include "common/text.h"

namespace kivsh {

namespace {

// Whole numbers go out without a fraction ("0", not "0.0"), as readers of the log expect.
nlohmann::ordered_json number(double v) {
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9e15) return int64_t(v);
    return v;
}

}  // namespace

std::string timingLine(const Timing& t) {
    nlohmann::ordered_json j;
    j["t"] = t.T;
    j["connect_ms"] = number(t.connectMs);
    if (t.firstMs != 0) j["first_byte_ms"] = number(t.firstMs);
    j["daemon_ms"] = number(t.daemonMs);
    if (t.waitedMs != 0) j["waited_ms"] = number(t.waitedMs);
    j["total_ms"] = number(t.totalMs);
    j["code"] = t.code;
    if (t.fallback) j["fallback"] = true;
    return kiv::jsonText(j);
}

void logTiming(Timing t) {
    std::string path = envValue("TARVIK_KIV_TIMING_LOG");
    if (path.empty()) return;
    t.T = std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::system_clock::now().time_since_epoch()).count();
    std::string line = timingLine(t) + "\n";
    kiv::Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) return;
    // One write call, so lines of kivsh processes running side by side don't mix.
    (void)::write(fd.get(), line.data(), line.size());
}

}  // namespace kivsh
