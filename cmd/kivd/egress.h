// Offline egress: commands run in a network namespace of their own whose only way out is the
// allow-list proxy on its loopback.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/kivd/config.h"
#include "common/error.h"

namespace kivd {

inline constexpr const char* kShimDir = "/opt/tarvik/offline/bin";
inline constexpr const char* kProfilePath = "/etc/profile.d/tarvik-offline.sh";

// The hosts the proxy and the shims let through: exact names, a setting of the build.
const std::vector<std::string>& allowHosts();

// Lower-cased, one trailing dot dropped, then an exact member of allowHosts.
bool allowedHost(std::string_view host);

// Sets up the command network, the shims, the login profile and the proxy; "farm" is the only mode.
kiv::Result<> startEgress(const std::string& mode, const Config& cfg);

// Runs op inside the command network when offline egress is on, in place otherwise. What op creates
// there (a process, a socket, an opened /proc/thread-self/net file) belongs to that network.
kiv::Result<> inNet(const std::function<kiv::Result<>()>& op);

// The proxy variables while offline egress is on, none otherwise.
std::vector<std::pair<std::string, std::string>> egressEnv();

// The proxy's port on the command network's loopback; 0 while egress is off.
int egressPort();

// True once a command network exists.
bool haveCommandNetwork();

// Brings the loopback interface of the calling thread's network up.
kiv::Result<> loopbackUp();

// Gives the calling thread a new, empty network namespace; replaceable so tests can make it fail.
extern std::function<int()> unshareNet;

}  // namespace kivd
