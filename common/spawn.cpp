#include "common/spawn.h"

namespace kiv {

std::vector<char*> cStrings(const std::vector<std::string>& v) {
    std::vector<char*> out;
    out.reserve(v.size() + 1);
    for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

namespace {

sigset_t allSignals() {
    sigset_t all;
    sigfillset(&all);
    return all;
}

}  // namespace

SpawnAttr::SpawnAttr(short extraFlags) : SpawnAttr(allSignals(), extraFlags) {}

SpawnAttr::SpawnAttr(const sigset_t& defaults, short extraFlags) {
    posix_spawnattr_init(&a_);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&a_, &none);
    posix_spawnattr_setsigdefault(&a_, &defaults);
    posix_spawnattr_setflags(&a_, short(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extraFlags));
}

}  // namespace kiv
