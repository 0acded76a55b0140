// The registration file "service.json" of a runtime directory: how clients find a daemon.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "error.h"
#include "protocol/json_value.h"

namespace vantor::runtime {

inline constexpr uint32_t kProtocolVersion = 7;

struct Registration {
    std::string instanceId;
    uint32_t pid = 0;
    uint32_t protocol = 0;
    std::filesystem::path socket;
    std::string token;
    bool operator==(const Registration&) const = default;
};

// The file's text: pretty JSON, two-space indent, no final line break.
Result<std::string> renderRegistration(const Registration& registration);
// The registration reader over a file's bytes; failures carry their line and column.
protocol::JsonResult<Registration> parseRegistrationText(std::string_view text);

// Publishes "service.json" through "service.<instance_id>.tmp" (0600, fsync, rename).
Result<> writeRegistration(const std::filesystem::path& runtimeDir, const Registration& registration);
Result<Registration> readRegistration(const std::filesystem::path& runtimeDir);
// Deletes "service.json" only while it still names `instanceId`.
Result<> removeRegistrationIfOurs(const std::filesystem::path& runtimeDir, std::string_view instanceId);

}  // namespace vantor::runtime
