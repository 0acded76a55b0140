// Reading a shell's command line the way sh and bash take -c.
#pragma once

#include <string>
#include <vector>

namespace kivsh {

struct ShellArgs {
    std::string command;            // the -c command
    std::vector<std::string> rest;  // the remote shell's positional parameters
    bool login = false;             // -l, --login, -lc or -cl
    bool ok = false;                // a -c call with a command
};

// Finds the -c command; any other form of call is not ours (ok false) and goes to the real shell.
ShellArgs parseShellArgs(const std::vector<std::string>& args);

}  // namespace kivsh
