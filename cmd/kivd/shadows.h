// Run-time shadows: build folders of the project covered by folders of the sandbox's shadow store.
#pragma once

#include <string>
#include <vector>

#include "cmd/kivd/config.h"

namespace kivd {

inline constexpr const char* kShadowStore = "/var/lib/tarvik/shadows";

struct LazyRule {
    std::string dir;
    std::vector<std::string> whenAny;
};

// The host application's plan, shadows.json beside the env file.
struct ShadowPlan {
    std::string root;
    std::vector<std::string> active;
    std::vector<LazyRule> lazy;
    long long entries = 0, ms = 0, depth = 0, max = 0;  // 0 or below: the default
    std::vector<std::string> kSkipDirs;
};

// Takes the folders the init stage bound (KIVD_SHADOWS, a JSON list) and the plan's location.
void initShadows(const std::string& shadows, const Config& cfg);
// The path is a shadowed folder or lies inside one; compared without cleaning.
bool shadowed(const std::string& path);
// Binds the shadows the plan finds, at most once every 2 seconds and one check at a time; never fails.
void checkShadows(const Config& cfg);
// Folders to shadow: a bounded depth-first scan from the plan's root.
std::vector<std::string> findNew(const ShadowPlan& plan);
// Binds the store folder of `path` onto it, resolving it below the project root without links.
void bindNew(const std::string& path, const Config& cfg, const ShadowPlan& plan);
// Twelve hex digits of the SHA-256 of the cleaned relative path.
std::string shadowID(const std::string& rel);
std::vector<std::string> readMade();
void writeMade(const std::vector<std::string>& list);
// Unmounts and removes the folders listed as made; keeps the failures in the list.
void removeMade();

}  // namespace kivd
