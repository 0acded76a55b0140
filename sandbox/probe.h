// Whether this host can run a sandbox, found by trying what `up` needs in a throw-away folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kivrun {

struct ProbeResult {
    bool ok = false;
    std::string launcher;
    std::string bwrap;
    std::string bwrapVersion;
    std::string overlay;
    std::string idmap;
    std::string kernel;
    std::optional<int64_t> apparmorRestrictUnprivilegedUserns;
    std::optional<int64_t> unprivilegedUsernsClone;
    std::optional<int64_t> maxUserNamespaces;
    bool root = false;
    std::string reason;
    std::string code;
    std::string detail;
    int64_t ms = 0;
};

// The answer record, fields in their declared order, empty texts left out where allowed.
nlohmann::ordered_json probeJSON(const ProbeResult& r);

bool inContainer();

ProbeResult probe(const std::string& bwrap, const std::string& fuse, const std::string& dir);

// The failed answer for a test run that did not report an overlay.
ProbeResult classify(const std::string& output, ProbeResult result);
ProbeResult classifyIn(const std::string& output, ProbeResult result, bool container);

}  // namespace kivrun
