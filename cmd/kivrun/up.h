// Pieces of starting a sandbox that the other sandbox commands share: the state file, whether a
// sandbox still runs, kivd's port, binds, the end of kivd.log, environment look-ups, and the keeper.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/kivrun/spec.h"
#include "common/error.h"

namespace kivrun {

// KIV/state.json, or none when it cannot be read or parsed.
std::optional<State> readState(const std::string& kiv);

// The recorded launcher still runs: a live process (not kivrun itself or its parent) whose program
// is bwrap, kivrun or unshare.
bool alive(const std::optional<State>& state);

// A TCP connection to 127.0.0.1:port succeeds within 300 ms.
bool portOpen(int64_t port);

// The port file's number; 0 when unreadable or not a number.
int64_t readPort(const std::string& file);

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
