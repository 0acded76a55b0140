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
    int64_t V = 0;
    std::string Key;
    std::string Root;
    std::string CRoot;
    std::string Container;
    std::string Backend;
    std::string Runtime;
    std::vector<std::string> RuntimeArgs;
    std::string Host;
    int64_t Port = 0;
    std::string Token;
    std::string State;
    std::string Error;
    int64_t UID = 0;
    int64_t GID = 0;
    std::string Home;
    std::string Shell;
    std::string PathPre;
    std::string EnvFile;
    bool Revive = false;
    int64_t Updated = 0;

    // The shell that runs the command in the sandbox.
    std::string shell() const { return Shell.empty() ? "/bin/bash" : Shell; }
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
