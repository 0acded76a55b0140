// Pieces of starting a sandbox: binds, the end of kivd.log, environment look-ups, kivd's environment
// and the keeper of --foreground.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/state.h"
#include "sandbox/records.h"
#include "common/error.h"

namespace kivrun {

// SRC=DST split at the last "=/": SRC made absolute, DST cleaned.
kiv::Result<BindSpec> parseBind(std::string_view text);

// The file's last n bytes, trimmed, with line breaks shown as " | ".
std::string tail(const std::string& file, size_t n);

// The value of the last NAME= entry; empty when none.
std::string envValue(const std::vector<std::string>& env, std::string_view name);
bool hasKey(const std::vector<std::string>& env, std::string_view name);

// /etc/resolv.conf with every link resolved; empty on failure.
std::string resolvFile();

// kivd's environment: the image's (without KIVD_ entries, which belong to the host application), a
// default PATH when it has none, then the --env values, each replacing an earlier entry of its name.
std::vector<std::string> kivdEnv(const std::vector<std::string>& image, const std::vector<std::string>& given);

// The --foreground wait: until SIGTERM, SIGINT or SIGHUP, or the end of standard input; then `stop`.
void keep(const std::function<void()>& stop);

}  // namespace kivrun
