// Call sites of kivd's features that later work fills in: shadows and the baseline.
// Until then each stays out of the way, as it does when the feature is not in use.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/kivd/config.h"
#include "cmd/kivd/egress.h"
#include "cmd/kivd/shims.h"
#include "common/error.h"

namespace kivd {

void initShadows(const std::string& shadows, const config& cfg);
void checkShadows(const config& cfg);
void removeMade();

// Entry count and error of writing the first-boot baseline.
std::pair<long, kiv::Result<>> writeBaseline();

}  // namespace kivd
