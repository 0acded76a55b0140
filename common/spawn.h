// posix_spawn helpers shared by the sandbox programs.
#pragma once

#include <csignal>
#include <spawn.h>
#include <string>
#include <vector>

namespace kiv {

// The argv/envp form of `v`: its texts and a closing null; valid while `v` lives unchanged.
std::vector<char*> cStrings(const std::vector<std::string>& v);

// Spawn attributes, destroyed with the object. The child starts with no signal blocked and the
// signals of `defaults` (all of them unless given) at their default handling, whatever the parent
// holds; `extraFlags` adds e.g. POSIX_SPAWN_SETSID.
class SpawnAttr {
public:
    explicit SpawnAttr(short extraFlags = 0);
    explicit SpawnAttr(const sigset_t& defaults, short extraFlags = 0);
    ~SpawnAttr() { posix_spawnattr_destroy(&a_); }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
    posix_spawnattr_t* get() { return &a_; }

private:
    posix_spawnattr_t a_;
};

// Spawn file actions, destroyed with the object.
class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&fa_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&fa_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &fa_; }

private:
    posix_spawn_file_actions_t fa_;
};

}  // namespace kiv
