// kivd's settings, read once from the KIVD_* environment and copied into every connection task.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kivd {

inline constexpr const char* version = "revuvev";

struct Config {
    std::string token;
    std::string listen;
    int64_t uid = 0;
    int64_t gid = 0;
    std::string home;
    std::string root;
    std::string pathPre;
    std::string envFile;
    std::string shell;
    std::string portFile;
    std::chrono::nanoseconds idle{0};
    std::vector<std::string> baseEnv;  // kivd's start environment without its KIVD_ entries
    std::string shadows;
    std::string egress;
};

// The value of the last NAME= entry of env (as in commands' environments, where a later entry wins);
// empty when there is none. An image's environment comes before the values the host adds.
std::string envValue(const std::vector<std::string>& env, std::string_view name);

// Reads the thirteen KIVD_* variables from `env` (NAME=value entries), applies the defaults and
// collects baseEnv. Does not touch the process environment.
Config parseConfig(const std::vector<std::string>& env);

// parseConfig of the process environment; then unsets the variables and overwrites the token's bytes in
// the original environment block, so /proc/<pid>/environ no longer shows it.
Config loadConfig();

// Overwrites the value of every KIVD_TOKEN entry of the live environment block in place.
void scrubToken();

// Go's strconv.Atoi: optional sign and decimal digits; anything else, or overflow, gives ok = false.
bool parseInt(const std::string& s, int64_t& out);

// The PATH of kivd's own environment after start-up (where commands' programs are looked up).
const std::string& ownPath();

}  // namespace kivd
