// kivrun's command-line machinery shared by every command: the flag parser, the answer writer and
// the small checks that several commands apply to their flags.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace kivrun {

using kiv::Error;
using kiv::Result;
using kiv::fail;

// The label that `version` prints and `up` records in state.json.
inline constexpr std::string_view kVersionLabel = "revuvev";

inline constexpr std::string_view kUsageLine =
    "usage: kivrun probe|pull|import|image|up|stop|rm|status|enter|--version";

// The arguments after COMMAND. They point into the process's own argv, so a command can overwrite
// a secret value in place (FlagSet::scrub) and /proc/PID/cmdline no longer shows it.
using Args = std::span<char* const>;

// Owns a writable argv-like array for calling handlers from code (tests, re-dispatch).
class ArgList {
public:
    ArgList() = default;
    ArgList(std::initializer_list<std::string> words) : ArgList(std::vector<std::string>(words)) {}
    explicit ArgList(const std::vector<std::string>& words);
    ArgList(const ArgList&) = delete;
    ArgList& operator=(const ArgList&) = delete;
    Args args() const { return Args(ptrs_.data(), ptrs_.size()); }
    operator Args() const { return args(); }

private:
    std::vector<std::unique_ptr<char[]>> store_;
    std::vector<char*> ptrs_;
};

// A repeatable string flag: every occurrence appends its value, order and repeats kept.
using Multi = std::vector<std::string>;

// A flag set for one command, parsed with the usual single- or double-dash rules:
// "-name=value", "--name value", boolean "--name" or "--name=false", "--" and the first
// non-flag word end the flags. Errors and help requests print the message and the flag list
// on standard error and come back as the returned error.
class FlagSet {
public:
    explicit FlagSet(std::string name);
    ~FlagSet();
    FlagSet(const FlagSet&) = delete;
    FlagSet& operator=(const FlagSet&) = delete;

    // Each call binds a variable, sets it to the default and registers the flag.
    void stringVar(std::string& v, std::string name, std::string def, std::string help);
    void boolVar(bool& v, std::string name, bool def, std::string help);
    void durationVar(std::chrono::nanoseconds& v, std::string name, std::chrono::nanoseconds def,
                     std::string help);
    void multiVar(Multi& v, std::string name, std::string help);

    Result<> parse(Args args);

    // The words left after the flags.
    const std::vector<std::string>& rest() const { return rest_; }

    // Overwrites, in the caller's argv, the bytes of every value given for flag `name`.
    void scrub(std::string_view name);

    // The flag list as printed on standard error.
    std::string defaults() const;
    const std::string& name() const { return name_; }

private:
    struct Flag;
    Flag* find(std::string_view name);
    Error failf(std::string msg);

    std::string name_;
    std::vector<std::unique_ptr<Flag>> flags_;
    std::vector<std::string> rest_;
};

// Writes the one answer line: compact JSON, keys of nlohmann::json objects in ascending byte order,
// invalid UTF-8 replaced. ordered_json keeps its declared order (the probe record).
void emit(const nlohmann::json& answer);
void emit(const nlohmann::ordered_json& answer);

// The error answer {"error":...,"ok":false}.
void emitError(const Error& e);

// True for an id or architecture that is safe as one element of a store path: not empty and free of
// "/", "\" and ".".
bool plainID(std::string_view id);

// The answer of a command whose part of the system is not built yet.
std::unexpected<Error> notBuilt(std::string_view command);

}  // namespace kivrun
