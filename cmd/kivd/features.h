// Call sites of kivd's features that later work fills in: offline egress.
// Until then each stays out of the way, as it does when the feature is not in use.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/kivd/config.h"
#include "common/error.h"

namespace kivd {

kiv::Result<> startEgress(const std::string& mode, const config& cfg);
void clearEgress();
// Runs op inside the command network when offline egress is on, in place otherwise.
kiv::Result<> inNet(const std::function<kiv::Result<>()>& op);
std::vector<std::pair<std::string, std::string>> egressEnv();
int egressPort();

}  // namespace kivd
