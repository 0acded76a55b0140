// Running a helper program to its end and collecting its output.
#pragma once

#include <string>
#include <vector>

namespace kivrun {

struct RunResult {
    bool started = false;
    std::string startError;  // why it could not be started
    int status = 0;          // the wait status
    std::string output;
    bool ok() const;
    // "exit status N", "signal: killed", "<nil>" for status 0, or the start error.
    std::string text() const;
};

// Runs argv[0] (a path) with argv. `env` null keeps kivrun's environment. Standard input is the null
// device; standard output is captured, standard error too when `withStderr`, else discarded.
RunResult runCapture(const std::vector<std::string>& argv, const std::vector<std::string>* env,
                     bool withStderr);

// The wait status as text: "exit status N", "signal: <description>", "<nil>" for success.
std::string waitText(int status);

}  // namespace kivrun
