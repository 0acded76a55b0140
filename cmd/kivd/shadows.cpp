#include "cmd/kivd/shadows.h"

#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "common/path.h"

namespace kivd {

namespace {

std::mutex shadowMu;
std::set<std::string> shadowSet;

}  // namespace

void initShadows(const std::string& shadows, const config&) {
    std::lock_guard lock(shadowMu);
    if (shadows.empty()) return;
    auto j = nlohmann::json::parse(shadows, nullptr, false);
    if (!j.is_array()) return;
    for (const auto& e : j)
        if (!e.is_string()) return;
    for (const auto& e : j) shadowSet.insert(kiv::cleanPath(e.get<std::string>()));
}

bool shadowed(const std::string& path) {
    std::lock_guard lock(shadowMu);
    for (const auto& s : shadowSet)
        if (path == s || (path.size() > s.size() && path.starts_with(s) && path[s.size()] == '/')) return true;
    return false;
}

void checkShadows(const config&) {}
void removeMade() {}

}  // namespace kivd
