// Run-time shadows: build folders of the project covered by folders of the sandbox's shadow store.
#pragma once

#include <string>

#include "cmd/kivd/config.h"

namespace kivd {

// Takes the folders the init stage bound (KIVD_SHADOWS, a JSON list) and the plan's location.
void initShadows(const std::string& shadows, const config& cfg);
// The path is a shadowed folder or lies inside one; compared without cleaning.
bool shadowed(const std::string& path);
// Binds the shadows the plan finds, at most once every 2 seconds; never fails.
void checkShadows(const config& cfg);
// Unmounts and removes the folders listed as made; keeps the failures in the list.
void removeMade();

}  // namespace kivd
