// Helpers for kivsh's tests: environment overrides, temporary folders, running kivsh as a process.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace kivsh::testing {

// Sets (or unsets, for nullopt) environment variables and restores them when it goes.
class ScopedEnv {
public:
    ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> vars);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

using kivtest::TempDir;

void writeText(const std::string& path, const std::string& text, unsigned mode = 0644);
std::string readText(const std::string& path);

struct ProcResult {
    int code = -1;     // exit status, or 128 + signal
    std::string out, err;
};

// A started program with its standard streams on pipes; killed and reaped if still running when it goes.
struct ProcOptions {
    bool mergeErr = false;  // standard error into the standard-output pipe
    std::string cwd;        // empty: the test's
    int uid = -1;           // run as this user and group id (root only)
};

class Proc {
public:
    // env entries replace the test's environment entirely.
    Proc(const std::vector<std::string>& argv, const std::vector<std::string>& env, const ProcOptions& opt = {});
    ~Proc();
    Proc(const Proc&) = delete;
    Proc& operator=(const Proc&) = delete;
    int pid() const { return pid_; }
    void write(const std::string& data);
    void closeStdin();
    // Reads both streams to their end and reaps; kills the program after timeoutSec.
    ProcResult wait(int timeoutSec = 30);
    // Waits until stdout holds text (or timeout); returns what was read so far.
    bool waitForOutput(const std::string& text, int timeoutSec = 10);

private:
    int pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string outBuf_, errBuf_;
    void pump(int timeoutMs);
};

// Runs a program to its end with the given stdin.
ProcResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& input = "", const ProcOptions& opt = {}, int timeoutSec = 30);

// The built kivsh.
std::string kivshPath();

}  // namespace kivsh::testing
