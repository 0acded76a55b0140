// At each daemon start: removes the runtime directories beside its own that dead daemons left
// behind, with their socket files. Works through folder descriptors and never follows a link, so a
// planted entry cannot steer a removal elsewhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/registration.h"

namespace vantor::daemon {

inline constexpr std::chrono::seconds kStaleRuntimeAge{600};

// The registration reader over a file's bytes, any failure dropped.
std::optional<runtime::Registration> parseRegistration(std::string_view bytes);
// signal 0 reaches it, or it exists under another user.
bool processAlive(uint32_t pid);

struct SweepOptions {
    std::filesystem::path socketDir;                  // where the candidates' sockets live
    std::function<void(const std::string&)> report;   // one line, without its line feed
};
// One pass over the parent of `runtimeDir`.
void sweepStaleRuntimes(const std::filesystem::path& runtimeDir, const SweepOptions& options);
// The daemon's sweep thread: the socket folder of this user, reports on standard error.
void staleRuntimeSweepThread(std::filesystem::path runtimeDir);

}  // namespace vantor::daemon
