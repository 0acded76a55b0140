#include "cmd/kivd/features.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fs.h"

namespace kivd {

kiv::Result<> startEgress(const std::string&, const config&) { return {}; }
void clearEgress() {}
kiv::Result<> inNet(const std::function<kiv::Result<>()>& op) { return op(); }
std::vector<std::pair<std::string, std::string>> egressEnv() { return {}; }
int egressPort() { return 0; }

}  // namespace kivd
