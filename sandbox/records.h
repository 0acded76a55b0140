// The sandbox folder's records: spec.json (what `up` hands to the init stage), state.json (what runs)
// and init.json (what the init stage did), and one bind.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace kivrun {

struct BindSpec {
    std::string src;  // the host side (under bubblewrap: /.tarv/b/N)
    std::string dst;  // absolute path inside the sandbox
    bool ro = false;

    bool operator==(const BindSpec&) const = default;
};

struct Spec {
    std::string lower, upper, work, merged;
    std::string fuse;
    std::string kivd;
    std::string resolv;
    std::string hosts;
    std::vector<BindSpec> binds;
    std::vector<std::string> env;
    std::string hostname;
    std::string initOut;
    bool root = false;
    bool noKernelOverlay = false;
    bool aptRoot = false;
    std::string shadowStore;
    std::vector<BindSpec> shadows;
    std::string shadowProject;
};

struct State {
    int64_t pid = 0;
    int64_t port = 0;
    std::string launcher;
    std::string idmap;
    std::string overlay;
    std::string image;
    int64_t started = 0;
    std::string version;
    std::vector<std::string> shadows;
    std::string egress;
};

struct InitReport {
    std::vector<std::string> made;
    int64_t ms = 0;
    std::string overlay;
    std::vector<std::string> shadows;
};

nlohmann::ordered_json bindJSON(const BindSpec& b);
nlohmann::ordered_json specJSON(const Spec& s);
kiv::Result<Spec> parseSpec(const std::string& text);
nlohmann::ordered_json stateJSON(const State& s);
kiv::Result<State> parseState(const std::string& text);
// Compact, keys in their fixed order, no final newline.
std::string initReportText(const InitReport& r);
kiv::Result<InitReport> parseInitReport(const std::string& text);

// JSON indented by two blanks, "\n", written to path + ".tmp" (mode 0600) and renamed over path.
kiv::Result<> writeJSONFile(const std::string& path, const nlohmann::ordered_json& value);

}  // namespace kivrun
