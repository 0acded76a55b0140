// The sandbox record <kiv home>/kives/<key>.json, written by the host application, and the wait
// until it says the sandbox is ready.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace kivsh {

struct Record {
    int64_t v = 0;
    std::string key;
    std::string root;
    std::string cRoot;
    std::string container;
    std::string backend;
    std::string runtime;
    std::vector<std::string> runtimeArgs;
    std::string host;
    int64_t port = 0;
    std::string token;
    std::string state;
    std::string error;
    int64_t uid = 0;
    int64_t gid = 0;
    std::string home;
    std::string recordShell;
    std::string pathPre;
    std::string envFile;
    bool revive = false;
    int64_t updated = 0;

    // The shell that runs the command in the sandbox.
    std::string shell() const { return recordShell.empty() ? "/bin/bash" : recordShell; }
};

// Decodes a record; unknown keys are ignored, missing or null keys keep their zero value.
kiv::Result<Record> decodeRecord(const std::string& text);

// Checks the key's characters (so it can't leave the records folder) and reads its record.
kiv::Result<Record> readRecord(const std::string& key);

// <kiv home>/kives/<key>.json.
kiv::Result<std::string> recordPath(const std::string& key);

// The clock, sleep and status output of waitReady, replaceable in tests.
struct WaitHooks {
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<void(const std::string&)> say;  // one waiting line, without newline
};
WaitHooks defaultWaitHooks();

// Polls the record until its state is "ready" (the record) or "off" (none); "failed" and a time-out
// are errors. Time in state "pulling" doesn't count against the wait, up to a cap.
kiv::Result<std::optional<Record>> waitReady(const std::string& key, std::chrono::milliseconds wait,
                                             const WaitHooks& hooks);
kiv::Result<std::optional<Record>> waitReady(const std::string& key);

// The working folder as seen inside the sandbox: folders under the project root move under croot,
// every other folder keeps its host path.
std::string mapPath(const std::string& cwd, const Record& rec);

}  // namespace kivsh
