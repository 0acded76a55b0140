// The container-runtime fallback: the command runs through `<runtime> exec` when kivd can't be dialled.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "cmd/kivsh/record.h"

namespace kivsh {

struct RuntimeCommand {
    std::string program;
    std::vector<std::string> args;  // after the program name
    std::vector<std::string> env;   // the child's environment, NAME=value
};

// The runtime's command line. Forwarded variables go by name only ("-e NAME") with their values in
// the child's environment, so they never show in the process list.
RuntimeCommand runtimeCommand(const Record& rec, const std::vector<std::string>& argv, const std::string& cwd,
                              const std::map<std::string, std::string>& env,
                              const std::vector<std::string>& environ);

// A text as one single-quoted shell word.
std::string shellQuote(const std::string& s);

// Runs the command with kivsh's standard streams and returns its exit status: 255 when a signal ended
// it, 125 (with a message) when it couldn't start.
int runRuntime(const RuntimeCommand& cmd);

}  // namespace kivsh
