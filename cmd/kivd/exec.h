// The exec op: one command as the sandbox user, streamed to the client as frames.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "cmd/kivd/config.h"
#include "cmd/kivd/conn.h"
#include "common/error.h"
#include "proto/request.h"

namespace kivd {

void runExec(Conn& c, Steady::time_point start, const Config& cfg, const proto::Request& req);

// The command's environment as NAME=value entries, in the order names were first added.
std::vector<std::string> commandEnv(const std::map<std::string, std::string>& reqEnv, const Config& cfg);

// "INT", "sigint", "Int" -> SIGINT; HUP, QUIT and KILL likewise; anything else SIGTERM.
int parseSignal(std::string_view name);

// The program's path: name itself when it holds a "/", else the first executable regular file of
// that name in the folders of path. Fails with `exec: "name": executable file not found in $PATH`.
kiv::Result<std::string> lookPath(const std::string& name, const std::string& path);

}  // namespace kivd
