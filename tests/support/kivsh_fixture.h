// The fixture of kivsh's process tests: a records folder, the environment kivsh runs with, the timing log.
#pragma once

#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/kivsh_standin.h"
#include "tests/support/kivsh_util.h"
#include "proto/exitinfo.h"
#include "proto/frame.h"

namespace kivsh::testing {

using json = nlohmann::json;
using namespace std::chrono_literals;

inline std::string exitFrame(int code, double ms = 1.5) {
    proto::ExitInfo e;
    e.code = code;
    e.ms = ms;
    return proto::encodeExitInfo(e);
}

// Each test gets its own TempDir, and home and timingLog are built from dir.path(), so dir must
// stay declared above them: members are initialised in declaration order.
class KivshTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string home = dir.path() + "/kiv";
    std::string timingLog = dir.path() + "/timing.log";

    // The port is usually a StandIn's port(); key "proj" matches TARVIK_KIV_KEY in env(), so kivsh
    // looks up this record.
    json record(int port, const std::string& token = "tok") {
        return json{{"v", 1}, {"key", "proj"}, {"state", "ready"}, {"host", "127.0.0.1"}, {"port", port},
                    {"token", token}, {"root", "/host/proj"}, {"croot", "/work"}, {"shell", "/bin/bash"}};
    }
    void writeRecord(const json& rec) { writeText(home + "/kives/proj.json", rec.dump()); }

    std::vector<std::string> env(std::vector<std::string> extra = {}) {
        std::vector<std::string> e = {"PATH=/usr/bin:/bin", "HOME=" + dir.path(), "TARVIK_KIV_HOME=" + home,
                                      "TARVIK_KIV_KEY=proj", "TARVIK_KIV_TIMING_LOG=" + timingLog,
                                      "TARVIK_KIV_WAIT_MS=5000"};
        // An extra entry replaces the default of the same name: "TARVIK_KIV_WAIT_MS=100" gives the
        // name "TARVIK_KIV_WAIT_MS=", which removes the 5000 entry before the new one is appended.
        // An entry with no '=' gives an empty name, which matches and removes every entry.
        for (const std::string& x : extra) {
            std::string name = x.substr(0, x.find('=') + 1);
            std::erase_if(e, [&](const std::string& have) { return have.starts_with(name); });
            e.push_back(x);
        }
        return e;
    }
    // Each newline-ended line of the log is parsed as one JSON value. A missing log reads as empty
    // text and gives no lines. json::parse throws on a malformed line.
    std::vector<json> timingLines() {
        std::vector<json> out;
        std::string text = readText(timingLog);
        size_t i = 0;
        while (i < text.size()) {
            size_t nl = text.find('\n', i);
            out.push_back(json::parse(text.substr(i, nl - i)));
            i = nl + 1;
        }
        return out;
    }
};

}  // namespace kivsh::testing
