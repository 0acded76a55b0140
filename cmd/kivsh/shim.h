// kivsh's decision tree: the real shell, or the command in the sandbox with restart and fallback.
#pragma once

#include <string>
#include <vector>

#include "cmd/kivsh/record.h"
#include "proto/request.h"

namespace kivsh {

// Runs one call and returns kivsh's exit code; calls that aren't ours never return (the real shell).
int shimMain(const std::vector<std::string>& args);

// The command through the container runtime; its exit code.
int runtimeExec(const Record& rec, const proto::Request& req);

// Why a request can't be carried as JSON text (a value that is not valid UTF-8), or empty.
std::string unsendable(const proto::Request& req);

}  // namespace kivsh
