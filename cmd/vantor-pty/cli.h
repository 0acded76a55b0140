// vantor-pty's command line: one entry point for the daemon, the one-shot client commands, the
// playground and the hidden terminal-query fixture.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/service_client.h"
#include "error.h"

namespace vantor::cli {

inline constexpr std::string_view kProgramVersion = "0.2.0";

struct CommandLine {
    std::optional<std::string> command;
    std::optional<std::string> name;
    std::optional<std::string> runtimeDir;
    std::vector<std::string> positionals;
};

// Splits the arguments after the program name; option errors come before any command is looked at.
Result<CommandLine> parseCommandLine(const std::vector<std::string>& args);

using DaemonRunner = std::function<Result<>(const std::filesystem::path& runtimeDir)>;
// Parses and dispatches one command line.
Result<> run(const std::vector<std::string>& args, const DaemonRunner& runDaemon);

// DIR/NAME from `--name` and `--runtime-dir`; "--name is required" without a name.
Result<std::filesystem::path> requireRuntimeDir(const CommandLine& line);

// Unsigned decimal with an optional "+"; the integer parser's three texts on failure.
Result<uint64_t> parseU64(std::string_view text);
Result<uint16_t> parseU16(std::string_view text);
// `parseU64` of the trimmed text, under "expected terminal ID".
Result<uint64_t> parseTerminalId(std::string_view text);
std::string_view trimBlanks(std::string_view text);

// Standard output and error as the commands use them: every byte written or an error.
Result<> writeOut(std::string_view text);
Result<> writeErr(std::string_view text);

Result<> printTerminalList(const client::ServiceClient& client);
Result<> printStatus(const std::filesystem::path& runtimeDir);
Result<> stopService(const std::filesystem::path& runtimeDir);
Result<> watchTerminal(const CommandLine& line);
Result<> runFixture();
Result<> runPlayground(const std::filesystem::path& runtimeDir);

}  // namespace vantor::cli
