// `vantor-pty play`: an interactive playground that starts and owns a daemon of its own and drives
// its terminals line by line. Any failed command ends it (after the daemon has stopped).
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "cli.h"
#include "ghostty/utf8.h"
#include "protocol/debug_text.h"
#include "protocol/terminal_types.h"
#include "words.h"

namespace vantor::cli {

namespace {

namespace fs = std::filesystem;
using client::ServiceClient;
using protocol::Response;

// Every terminal the playground creates starts at 100 columns by 30 rows.
constexpr uint16_t kCols = 100;
constexpr uint16_t kRows = 30;
// kRunWait and kDemoWait are fixed sleeps before the screen is read; output that arrives later
// only shows on a later `screen` or `wait`.
constexpr auto kRunWait = std::chrono::milliseconds(80);
constexpr auto kDemoWait = std::chrono::milliseconds(200);
constexpr uint64_t kDefaultWaitMs = 250;
// A line is a command; more than this is no typing and would only grow the buffer.
constexpr size_t kMaxLineBytes = 1 << 20;
constexpr std::string_view kNoActive = "no active terminal; use `new` or `use ID`";

// The playground tests compare this text byte for byte, so a change here has to be made there as
// well.
constexpr std::string_view kHelp =
    "  new [PROGRAM ARGS...]  create a terminal (default: your shell)\n"
    "  list                  list persistent terminals\n"
    "  use ID                choose the active terminal\n"
    "  run COMMAND           send a command and show parsed screen state\n"
    "  send TEXT             send bytes without Enter\n"
    "  screen [ID]           inspect authoritative libghostty state\n"
    "  replay [ID] [OFFSET]  inspect bounded raw replay safely\n"
    "  resize COLS ROWS      resize active PTY and parser together\n"
    "  wait [MILLISECONDS]   wait and show active screen\n"
    "  kill [ID]             terminate and remove a terminal\n"
    "  demo                   run parser/query-response demo\n"
    "  help | quit            quit stops the service and all terminals\n";

// Decodes the bytes through ghostty::utf8Lossy, so a path that is not valid UTF-8 still yields a
// string.
std::string lossy(std::string_view bytes) {
    return ghostty::utf8Lossy(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// A std::filesystem failure comes back as a numbered OS error built from the error code's value.
Result<fs::path> currentDir() {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return failNumberedOs(ec.value());
    return cwd;
}

// The six ASCII whitespace characters of isspace in the C locale, tested without any locale
// lookup.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The words of REST, split at runs of blanks.
std::vector<std::string_view> blankWords(std::string_view rest) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && isBlank(rest[i])) ++i;
        size_t start = i;
        while (i < rest.size() && !isBlank(rest[i])) ++i;
        // Empty words are never pushed, so leading, trailing and repeated blanks are skipped; e.g.
        // "  7   12 " gives "7" and "12".
        if (i > start) out.push_back(rest.substr(start, i - start));
    }
    return out;
}

Result<protocol::CreateRequest> defaultCreateRequest() {
    std::string program = "/bin/sh";
    // Falls back to /bin/sh when SHELL is unset or is not valid UTF-8.
    if (const char* shell = ::getenv("SHELL"); shell && protocol::isValidUtf8(shell)) program = shell;
    // The last component as a path reads it: trailing "/" and "/." do not count.
    std::string_view trimmed = program;
    while (trimmed.ends_with('/') || trimmed.ends_with("/.")) trimmed.remove_suffix(trimmed.ends_with('/') ? 1 : 2);
    // With no '/', find_last_of returns npos and npos + 1 wraps to 0, so the whole string is the
    // last part; "/usr/bin/zsh/" trims to "/usr/bin/zsh" and gives "zsh".
    const std::string_view last = trimmed.substr(trimmed.find_last_of('/') + 1);
    // A SHELL of "/" trims to empty and "/bin/.." ends in "..", and both get the title "shell".
    const std::string title = last.empty() || last == "." || last == ".." ? "shell" : std::string(last);
    auto cwd = currentDir();
    if (!cwd) return std::unexpected(std::move(cwd.error()));
    auto again = currentDir();
    if (!again) return std::unexpected(std::move(again.error()));
    // The request is filled in field order; its group is "local:" plus the working directory,
    // while `new PROGRAM` and `demo` use "playground:" plus it.
    return protocol::CreateRequest{program, {}, *cwd, title, "local:" + lossy(again->native()), {}, kCols, kRows};
}

// Holds the service connection and the optional active terminal ID. start may set that ID from the
// daemon's list, and new, use, demo and kill change it; commands given no ID act on it.
class Playground {
public:
    explicit Playground(ServiceClient service) : service_(std::move(service)) {}

    Result<> start();
    // Runs one trimmed input line; false once the user leaves.
    Result<bool> handle(std::string_view line);
    // The prompt shows the active ID, e.g. "\npty:3> ", or "\npty> " when none is set; the leading
    // newline puts it below the previous output.
    std::string prompt() const {
        return active_ ? "\npty:" + std::to_string(*active_) + "> " : std::string("\npty> ");
    }

private:
    Result<uint64_t> needActive() const {
        if (!active_) return fail(std::string(kNoActive));
        return *active_;
    }
    // A blank argument means the active terminal; anything else must parse as a terminal ID, and a
    // parse error is returned as is.
    Result<uint64_t> resolveTerminalIdArg(std::string_view rest) const {
        if (trimBlanks(rest).empty()) return needActive();
        return parseTerminalId(rest);
    }
    Result<> showScreen(uint64_t id) const;
    Result<> createTerminal(std::string_view rest);
    Result<> demo();
    Result<> replay(std::string_view rest) const;
    Result<> resize(std::string_view rest) const;
    Result<> kill(std::string_view rest);

    ServiceClient service_;
    std::optional<uint64_t> active_;
};

// Builds the whole panel as one string and writes it once: a header with ID, size, cursor and
// lifecycle, one "│ " line per text line with a CR before its LF dropped, then the checkpoint size
// in bytes.
Result<> printScreenPanel(const service::TerminalSnapshot& snap) {
    const auto& info = snap.info;
    std::string out = "\n╭─ terminal " + std::to_string(info.id) + " · " + std::to_string(info.cols) + "x" +
                      std::to_string(info.rows) + " · cursor " + std::to_string(snap.cursorX) + "," +
                      std::to_string(snap.cursorY) + " · " + protocol::debugTerminalLifecycle(info.lifecycle) + "\n";
    std::string_view text = snap.text;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        out += "│ " + std::string(line) + "\n";
        // A last line without a newline is still printed, and a trailing newline adds no empty
        // row, because the loop stops once the text runs out.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    out += "╰─ checkpoint " + std::to_string(snap.checkpoint.size()) + " bytes\n";
    return writeOut(out);
}

std::string escapeReplay(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        size_t len = protocol::utf8Decode(text, i, cp);
        if (len == 0) len = 1;  // lossy text holds none, but never loop on one
        if (cp == '\t') out += "\\t";
        else if (cp == '\r') out += "\\r";
        else if (cp == '\n') out += "\\n";
        else if (cp == '\\' || cp == '\'' || cp == '"') out += '\\', out += char(cp);
        else if (cp >= 0x20 && cp <= 0x7e) out += char(cp);
        else {
            char buf[16];
            snprintf(buf, sizeof buf, "\\u{%x}", cp);
            out += buf;
        }
        i += len;
    }
    return out;
}

Result<> printReplay(const service::ReplaySlice& slice) {
    std::string out = "raw " + std::to_string(slice.availableOffset) + ".." + std::to_string(slice.endOffset) +
                      " (requested " + std::to_string(slice.requestedOffset) +
                      ", truncated=" + (slice.truncated ? "true" : "false") + ")\n";
    // The raw bytes go through the lossy decoder first, so escapeReplay is only ever given UTF-8.
    out += escapeReplay(ghostty::utf8Lossy(slice.data)) + "\n";
    return writeOut(out);
}

// If the daemon already has terminals, the first one listed becomes active before the banner and
// help are printed.
Result<> Playground::start() {
    auto list = service_.request({protocol::Request::List{}});
    if (!list) return std::unexpected(std::move(list.error()));
    auto* terminals = std::get_if<Response::Terminals>(&list->value);
    if (!terminals) return std::unexpected(client::unexpectedResponse(*list));
    if (!terminals->terminals.empty()) active_ = terminals->terminals.front().id;
    return writeOut("\n  vantor-pty playground\n  owning service pid=" + std::to_string(service_.registration().pid) +
                    " · `quit` stops all terminals\n\n" + std::string(kHelp));
}

Result<> Playground::showScreen(uint64_t id) const {
    auto snap = service_.snapshot(id);
    if (!snap) return std::unexpected(std::move(snap.error()));
    return printScreenPanel(*snap);
}

// An unclosed quote is an error from splitWords. With no words the default shell request is used;
// otherwise the first word is both program and title, and the rest are its arguments.
Result<> Playground::createTerminal(std::string_view rest) {
    auto words = splitWords(rest);
    if (!words) return std::unexpected(std::move(words.error()));
    protocol::CreateRequest fields;
    if (words->empty()) {
        auto defaults = defaultCreateRequest();
        if (!defaults) return std::unexpected(std::move(defaults.error()));
        fields = std::move(*defaults);
    } else {
        auto cwd = currentDir();
        if (!cwd) return std::unexpected(std::move(cwd.error()));
        fields.program = words->front();
        fields.args.assign(words->begin() + 1, words->end());
        fields.title = words->front();
        fields.groupId = "playground:" + lossy(cwd->native());
        fields.cwd = std::move(*cwd);
        fields.cols = kCols;
        fields.rows = kRows;
    }
    auto answer = service_.request({std::move(fields)});
    if (!answer) return std::unexpected(std::move(answer.error()));
    auto* created = std::get_if<Response::Created>(&answer->value);
    if (!created) return std::unexpected(client::unexpectedResponse(*answer));
    active_ = created->terminal.id;
    // The child pid is optional in the response and is printed as Some(N) or None, which is the
    // form the tests match.
    const auto& pid = created->terminal.pid;
    return writeOut("created terminal " + std::to_string(created->terminal.id) + " (pid " +
                    (pid ? "Some(" + std::to_string(*pid) + ")" : std::string("None")) + ")\n");
}

// Starts this same executable, found through /proc/self/exe, with the argument "fixture" as a new
// terminal and makes it active. After kDemoWait the panel shows whether the terminal answered the
// fixture's query.
Result<> Playground::demo() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return failNumberedOs(ec.value());
    auto cwd = currentDir();
    if (!cwd) return std::unexpected(std::move(cwd.error()));
    std::string group = "playground:" + lossy(cwd->native());
    auto info = service_.createTerminal(
        {lossy(exe.native()), {"fixture"}, std::move(*cwd), "query-fixture", std::move(group), {}, kCols, kRows});
    if (!info) return std::unexpected(std::move(info.error()));
    active_ = info->id;
    std::this_thread::sleep_for(kDemoWait);
    return showScreen(info->id);
}

// The ID is read with parseU64 here, and a missing active terminal gives the shorter "no active
// terminal" message; words past the second are ignored.
Result<> Playground::replay(std::string_view rest) const {
    auto words = blankWords(rest);
    uint64_t id = 0;
    if (!words.empty()) {
        auto parsed = parseU64(words[0]);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        id = *parsed;
    } else if (active_) {
        id = *active_;
    } else {
        return fail("no active terminal");
    }
    uint64_t offset = 0;
    if (words.size() > 1) {
        auto parsed = parseU64(words[1]);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        offset = *parsed;
    }
    auto slice = service_.replay(id, offset);
    if (!slice) return std::unexpected(std::move(slice.error()));
    return printReplay(*slice);
}

// Both numbers are parsed before the active terminal is looked up, so a bad number is reported
// even when none is active; each must fit in 16 bits, so 70000 fails.
Result<> Playground::resize(std::string_view rest) const {
    auto words = blankWords(rest);
    if (words.size() < 2) return fail("usage: resize COLS ROWS");
    auto cols = parseU16(words[0]);
    if (!cols) return std::unexpected(std::move(cols.error()));
    auto rows = parseU16(words[1]);
    if (!rows) return std::unexpected(std::move(rows.error()));
    auto id = needActive();
    if (!id) return std::unexpected(std::move(id.error()));
    if (auto r = service_.resize(*id, *cols, *rows); !r) return r;
    return writeOut("resized to " + std::to_string(*cols) + "x" + std::to_string(*rows) + "\n");
}

// If the terminated terminal was the active one, the first one still listed becomes active, or
// none if the list is empty.
Result<> Playground::kill(std::string_view rest) {
    auto id = resolveTerminalIdArg(rest);
    if (!id) return std::unexpected(std::move(id.error()));
    if (auto t = service_.terminate(*id); !t) return t;
    if (active_ == *id) {
        auto list = service_.listTerminals();
        if (!list) return std::unexpected(std::move(list.error()));
        active_.reset();
        if (!list->empty()) active_ = list->front().id;
    }
    return writeOut("terminated terminal " + std::to_string(*id) + "\n");
}

Result<bool> Playground::handle(std::string_view line) {
    // The command runs up to the first blank, and rest starts just after that single blank, so any
    // further leading blanks are left for the handler to trim or split.
    const size_t split = line.find_first_of(" \t\n\r\v\f");
    const std::string_view command = line.substr(0, split);
    const std::string_view rest = split == std::string_view::npos ? std::string_view() : line.substr(split + 1);
    // Turns a unit result into true (keep reading) or into its error.
    auto done = [](Result<> r) -> Result<bool> {
        if (!r) return std::unexpected(std::move(r.error()));
        return true;
    };
    // Returning false is the only way to end the loop without an error or end of input.
    if (command == "quit" || command == "exit") return false;
    if (command == "help") return done(writeOut(kHelp));
    if (command == "new") return done(createTerminal(rest));
    if (command == "list") return done(printTerminalList(service_));
    if (command == "demo") return done(demo());
    if (command == "replay") return done(replay(rest));
    if (command == "resize") return done(resize(rest));
    if (command == "kill") return done(kill(rest));
    if (command == "screen") {
        auto id = resolveTerminalIdArg(rest);
        if (!id) return std::unexpected(std::move(id.error()));
        return done(showScreen(*id));
    }
    if (command == "use") {
        auto id = parseTerminalId(rest);
        if (!id) return std::unexpected(std::move(id.error()));
        // The snapshot is fetched only to check that the ID exists before it is made active.
        if (auto snap = service_.snapshot(*id); !snap) return std::unexpected(std::move(snap.error()));
        active_ = *id;
        return done(writeOut("active terminal is now " + std::to_string(*id) + "\n"));
    }
    if (command == "run" || command == "send") {
        auto id = needActive();
        if (!id) return std::unexpected(std::move(id.error()));
        std::string data(rest);
        // `run` appends CR, as the Enter key sends, and shows the screen after kRunWait; `send`
        // writes the text unchanged and prints nothing.
        if (command == "run") data += '\r';
        if (auto w = service_.write(*id, std::nullopt, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
            !w)
            return std::unexpected(std::move(w.error()));
        if (command == "send") return true;
        std::this_thread::sleep_for(kRunWait);
        return done(showScreen(*id));
    }
    if (command == "wait") {
        // A blank argument waits kDefaultWaitMs, 250 ms; with no active terminal it only sleeps
        // and prints nothing.
        const std::string_view ms = trimBlanks(rest);
        uint64_t wait = kDefaultWaitMs;
        if (!ms.empty()) {
            auto parsed = parseU64(ms);
            if (!parsed) return std::unexpected(std::move(parsed.error()));
            wait = *parsed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        if (!active_) return true;
        return done(showScreen(*active_));
    }
    // debugText prints the command quoted, e.g. "bogus" for the input "bogus arg", or "" for a
    // line that starts with a blank.
    return done(writeOut("unknown command " + protocol::debugText(command) + "; type `help`\n"));
}

// One line from standard input, line feed included; empty at the end of input.
Result<std::string> readLine() {
    std::string line;
    char c = 0;
    for (;;) {
        // Reads one byte at a time, so nothing past the line feed is taken from standard input.
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failNumberedOs();
        if (n == 0) return line;
        line += c;
        if (c == '\n') return line;
        // Fails once kMaxLineBytes bytes have been read without a line feed.
        if (line.size() >= kMaxLineBytes) return fail("input line is longer than " + std::to_string(kMaxLineBytes) + " bytes");
    }
}

}  // namespace

// Starts a service it owns under runtimeDir, then loops: prompt, read a line, reject invalid
// UTF-8, strip trailing blanks, and pass non-empty lines to handle. End of input prints a newline
// and returns success; any error returns at once.
Result<> runPlayground(const fs::path& runtimeDir) {
    auto service = client::startOwnedService(runtimeDir);
    if (!service) return std::unexpected(std::move(service.error()));
    Playground play(std::move(*service));
    if (auto s = play.start(); !s) return s;
    for (;;) {
        if (auto w = writeOut(play.prompt()); !w) return w;
        auto line = readLine();
        if (!line) return std::unexpected(std::move(line.error()));
        if (line->empty()) return writeOut("\n");
        if (!protocol::isValidUtf8(*line)) return fail("stream did not contain valid UTF-8");
        std::string_view trimmed = *line;
        while (!trimmed.empty() && isBlank(trimmed.back())) trimmed.remove_suffix(1);
        if (trimmed.empty()) continue;
        auto more = play.handle(trimmed);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return {};
    }
}

}  // namespace vantor::cli
