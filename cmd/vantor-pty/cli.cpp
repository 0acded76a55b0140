/*
 * Parses vantor-pty's argument list and dispatches one command. run splits options from
 * positionals with parseCommandLine. It answers help, version, fixture and watch before any
 * runtime directory is needed. It then resolves DIR/NAME through requireRuntimeDir for play,
 * status, stop, daemon and list, and only list connects a verified client here. Output goes
 * through writeOut and writeErr, which fail unless every byte is written. The unsigned parsers
 * report the integer parser's three error texts.
 */
#include "cli.h"

#include <unistd.h>

#include <cerrno>

#include "common/fs.h"
#include "protocol/debug_text.h"
#include "runtime/registration.h"
#include "runtime/runtime_dir.h"

namespace vantor::cli {

namespace {

constexpr std::string_view kUsage =
    "usage: vantor-pty [play|status|list|watch ID|stop|daemon] --name NAME [--runtime-dir DIR]\n"
    "       vantor-pty --version\n"
    "  NAME selects DIR/NAME; DIR defaults to ${XDG_STATE_HOME:-~/.local/state}/vantor/pty\n";

// A writeAll failure that carries a non-zero errno becomes that numbered OS error; any other
// failure becomes the fixed text.
Result<> writeFd(int fd, std::string_view text) {
    auto r = kiv::writeAll(fd, text);
    if (r) return {};
    if (r.error().err != 0) return failNumberedOs(r.error().err);
    return fail("failed to write whole buffer");
}

template <class T>
Result<T> parseUnsigned(std::string_view text) {
    if (text.empty()) return fail("cannot parse integer from empty string");
    // Only one leading '+' is dropped, so "+" alone, "-0", "++1" and inner blanks all fail as
    // invalid digits.
    if (text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return fail("invalid digit found in string");
    T value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return fail("invalid digit found in string");
        const T digit = T(c - '0');
        // value*10+digit would pass the maximum of T exactly when value > (max-digit)/10. For
        // uint16_t, "65535" reaches value 6553 with digit 5: (65535-5)/10 = 6553, not greater, so
        // it fits. "65536" has digit 6: (65535-6)/10 = 6552, and 6553 > 6552 fails.
        if (value > (T(~T(0)) - digit) / 10) return fail("number too large to fit in target type");
        value = T(value * 10 + digit);
    }
    return value;
}

}  // namespace

Result<> writeOut(std::string_view text) { return writeFd(STDOUT_FILENO, text); }
Result<> writeErr(std::string_view text) { return writeFd(STDERR_FILENO, text); }

Result<uint64_t> parseU64(std::string_view text) { return parseUnsigned<uint64_t>(text); }
Result<uint16_t> parseU16(std::string_view text) { return parseUnsigned<uint16_t>(text); }

std::string_view trimBlanks(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\n\r\v\f";
    const size_t start = text.find_first_not_of(kBlanks);
    // Empty or all-blank text gives an empty view, which parseU64 reports as the empty-string
    // error.
    if (start == std::string_view::npos) return {};
    return text.substr(start, text.find_last_not_of(kBlanks) - start + 1);
}

Result<uint64_t> parseTerminalId(std::string_view text) {
    return withContext(parseU64(trimBlanks(text)), "expected terminal ID");
}

Result<CommandLine> parseCommandLine(const std::vector<std::string>& args) {
    CommandLine line;
    if (args.empty()) return line;
    line.command = args[0];
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Options may appear anywhere after the first argument, and a later value replaces an
        // earlier one. "--name=x" is not split and lands in positionals. The first argument is
        // always the command, even when it looks like an option.
        if (arg == "--name" || arg == "--runtime-dir") {
            if (i + 1 == args.size()) return fail(arg + " needs a value");
            (arg == "--name" ? line.name : line.runtimeDir) = args[++i];
        } else {
            line.positionals.push_back(arg);
        }
    }
    return line;
}

Result<std::filesystem::path> requireRuntimeDir(const CommandLine& line) {
    if (!line.name) return fail("--name is required; use `vantor-pty help`");
    std::optional<std::filesystem::path> dir;
    if (line.runtimeDir) dir = *line.runtimeDir;
    return runtime::namedRuntimeDir(dir, *line.name);
}

Result<> run(const std::vector<std::string>& args, const DaemonRunner& runDaemon) {
    auto parsed = parseCommandLine(args);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    const CommandLine& line = *parsed;
    // No arguments at all mean help.
    const std::string command = line.command.value_or("help");

    if (command == "help" || command == "-h" || command == "--help") return writeOut(kUsage);
    if (command == "version" || command == "--version" || command == "-V")
        return writeOut("vantor-pty " + std::string(kProgramVersion) + " (protocol " +
                        std::to_string(runtime::kProtocolVersion) + ")\n");
    if (command == "fixture") return runFixture();
    if (command == "watch") return watchTerminal(line);
    // This check comes before the name is required, so "daemon extra" fails with the usage text
    // even without --name.
    if (command == "daemon" && !line.positionals.empty())
        return fail("usage: vantor-pty daemon --name NAME [--runtime-dir DIR]");
    if (command != "play" && command != "status" && command != "list" && command != "stop" && command != "daemon")
        return fail("unknown command " + protocol::debugText(command) + "; use `vantor-pty help`");

    // Every command left here needs --name; the runtime-dir error comes from
    // runtime::namedRuntimeDir.
    auto dir = requireRuntimeDir(line);
    if (!dir) return std::unexpected(std::move(dir.error()));
    if (command == "play") return runPlayground(*dir);
    if (command == "status") return printStatus(*dir);
    if (command == "stop") return stopService(*dir);
    if (command == "daemon") return runDaemon(*dir);
    // Only "list" reaches this point.
    auto client = client::connectVerified(*dir);
    if (!client) return std::unexpected(std::move(client.error()));
    return printTerminalList(*client);
}

}  // namespace vantor::cli
