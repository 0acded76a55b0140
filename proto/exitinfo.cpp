/*
 * Encodes and decodes the exit frame's payload as a small JSON object, and names signals by
 * number. encodeExitInfo writes the text by hand in a fixed key order so the optional keys can be
 * dropped. decodeExitInfo parses with nlohmann::json and keeps the defaults for keys that are
 * absent or of the wrong type.
 */
#include "proto/exitinfo.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "common/text.h"

namespace proto {

namespace {

// Shortest decimal form, as the milliseconds carry at most three decimals: 12.345, 5, 0.001.
std::string number(double v) {
    // NaN and infinities have no JSON form, so they are written as 0.
    if (!std::isfinite(v)) return "0";
    char buf[64];
    // Whole numbers below 1e15 print exactly, with no fraction: 5.0 gives "5".
    if (v == std::floor(v) && std::fabs(v) < 1e15) {
        std::snprintf(buf, sizeof buf, "%.0f", v);
        return buf;
    }
    std::snprintf(buf, sizeof buf, "%.17g", v);
    // The smallest precision whose text parses back to the same double wins: 12.345 misses at 1 to
    // 4 digits and gives "12.345" at 5.
    for (int prec = 1; prec <= 17; ++prec) {
        char b[64];
        std::snprintf(b, sizeof b, "%.*g", prec, v);
        if (std::strtod(b, nullptr) == v) return b;
    }
    return buf;
}

}  // namespace

std::string encodeExitInfo(const ExitInfo& e) {
    std::string out = "{\"code\":" + std::to_string(e.code);
    // The signal text goes through the JSON library, so quotes and control characters are escaped.
    if (!e.signal.empty()) out += ",\"signal\":" + kiv::jsonText(nlohmann::json(e.signal));
    out += ",\"ms\":" + number(e.ms);
    if (e.waitedMs != 0) out += ",\"waited_ms\":" + number(e.waitedMs);
    out += "}";
    return out;
}

kiv::Result<ExitInfo> decodeExitInfo(std::string_view payload) {
    // Parsing without exceptions marks bad input as discarded instead of throwing.
    nlohmann::json j = nlohmann::json::parse(payload, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return kiv::fail("bad exit frame: " + std::string(payload));
    ExitInfo e;
    try {
        // Keys that are absent or of another type leave the defaults, so an empty object decodes
        // as code 0 and ms 0.
        if (auto it = j.find("code"); it != j.end() && it->is_number()) e.code = it->get<int>();
        if (auto it = j.find("signal"); it != j.end() && it->is_string()) e.signal = it->get<std::string>();
        if (auto it = j.find("ms"); it != j.end() && it->is_number()) e.ms = it->get<double>();
        if (auto it = j.find("waited_ms"); it != j.end() && it->is_number()) e.waitedMs = it->get<double>();
    } catch (const nlohmann::json::exception&) {
        return kiv::fail("bad exit frame: " + std::string(payload));
    }
    return e;
}

std::string signalText(int sig) {
    static const char* const texts[] = {
        nullptr,
        "hangup",
        "interrupt",
        "quit",
        "illegal instruction",
        "trace/breakpoint trap",
        "aborted",
        "bus error",
        "floating point exception",
        "killed",
        "user defined signal 1",
        "segmentation fault",
        "user defined signal 2",
        "broken pipe",
        "alarm clock",
        "terminated",
        "stack fault",
        "child exited",
        "continued",
        "stopped (signal)",
        "stopped",
        "stopped (tty input)",
        "stopped (tty output)",
        "urgent I/O condition",
        "CPU time limit exceeded",
        "file size limit exceeded",
        "virtual timer expired",
        "profiling timer expired",
        "window changed",
        "I/O possible",
        "power failure",
        "bad system call",
    };
    // The table is indexed by signal number; 0, negatives and numbers past 31 get "signal N".
    if (sig >= 1 && sig < int(sizeof texts / sizeof texts[0])) return texts[sig];
    return "signal " + std::to_string(sig);
}

}  // namespace proto
