/*
 * Parses one command's flags and writes kivrun's single-line JSON answers. Each *Var call
 * registers a Flag pointing at the caller's variable. parse walks the argv span, sets those
 * variables through Flag::set, and records where each value's bytes lie so scrub can zero them
 * later. ArgList builds such a span from owned copies when there is no real argv.
 */
#include "cmd/kivrun/cli.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/text.h"

namespace kivrun {

// Each word is copied with its terminating NUL into its own heap buffer. Those buffers do not move
// when store_ grows, so the pointers in ptrs_ stay valid.
ArgList::ArgList(const std::vector<std::string>& words) {
    for (const auto& w : words) {
        auto buf = std::make_unique<char[]>(w.size() + 1);
        std::memcpy(buf.get(), w.c_str(), w.size() + 1);
        ptrs_.push_back(buf.get());
        store_.push_back(std::move(buf));
    }
}

namespace {
enum class Kind { String, Bool, Duration, Multi };

// strconv.ParseBool's words.
bool parseBool(std::string_view s, bool& out) {
    // Any other word, such as "yes", returns false and leaves out unchanged.
    for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
        if (s == t) { out = true; return true; }
    for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
        if (s == f) { out = false; return true; }
    return false;
}
}  // namespace

struct FlagSet::Flag {
    std::string name;
    std::string help;
    Kind kind;
    std::string defText;  // the default as the flag list shows it; empty for none
    std::string* str = nullptr;
    bool* boolean = nullptr;
    std::chrono::nanoseconds* dur = nullptr;
    Multi* multi = nullptr;
    // Where each given value sits in the caller's argv, for scrub.
    std::vector<std::pair<char*, size_t>> given;

    // Returns false only for an unparsable boolean or duration, and then the bound variable keeps
    // its earlier value.
    bool set(const std::string& v) {
        switch (kind) {
        case Kind::String: *str = v; return true;
        case Kind::Bool: return parseBool(v, *boolean);
        case Kind::Duration: {
            std::chrono::nanoseconds d;
            if (!kiv::parseDuration(v, d)) return false;
            *dur = d;
            return true;
        }
        case Kind::Multi: multi->push_back(v); return true;
        }
        return false;
    }
};

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}
FlagSet::~FlagSet() = default;

void FlagSet::stringVar(std::string& v, std::string name, std::string def, std::string help) {
    auto f = std::make_unique<Flag>();
    f->name = std::move(name);
    f->help = std::move(help);
    f->kind = Kind::String;
    // An empty default gets no defText, so defaults() shows no "(default ...)" for it; false and
    // zero defaults below are treated the same way.
    if (!def.empty()) f->defText = kiv::quote(def);
    // The variable holds the default from registration on, even if parse never runs or fails
    // early.
    v = std::move(def);
    f->str = &v;
    flags_.push_back(std::move(f));
}

void FlagSet::boolVar(bool& v, std::string name, bool def, std::string help) {
    auto f = std::make_unique<Flag>();
    f->name = std::move(name);
    f->help = std::move(help);
    f->kind = Kind::Bool;
    if (def) f->defText = "true";
    v = def;
    f->boolean = &v;
    flags_.push_back(std::move(f));
}

void FlagSet::durationVar(std::chrono::nanoseconds& v, std::string name, std::chrono::nanoseconds def,
                          std::string help) {
    auto f = std::make_unique<Flag>();
    f->name = std::move(name);
    f->help = std::move(help);
    f->kind = Kind::Duration;
    if (def.count() != 0) f->defText = kiv::durationText(def);
    v = def;
    f->dur = &v;
    flags_.push_back(std::move(f));
}

void FlagSet::multiVar(Multi& v, std::string name, std::string help) {
    auto f = std::make_unique<Flag>();
    f->name = std::move(name);
    f->help = std::move(help);
    f->kind = Kind::Multi;
    v.clear();
    f->multi = &v;
    flags_.push_back(std::move(f));
}

// Linear search; when a name is registered twice, the first registration wins.
FlagSet::Flag* FlagSet::find(std::string_view name) {
    for (auto& f : flags_)
        if (f->name == name) return f.get();
    return nullptr;
}

std::string FlagSet::defaults() const {
    std::vector<const Flag*> sorted;
    for (const auto& f : flags_) sorted.push_back(f.get());
    std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
    std::string out;
    for (const Flag* f : sorted) {
        std::string line = "  -" + f->name;
        switch (f->kind) {
        case Kind::String: line += " string"; break;
        case Kind::Duration: line += " duration"; break;
        case Kind::Multi: line += " value"; break;
        case Kind::Bool: break;
        }
        // "  -" plus a one-letter bool name is four characters, so its help follows a tab on the
        // same line. Anything longer, such as "  -o string", puts the help on the next line after
        // four spaces and a tab.
        line += line.size() <= 4 ? "\t" : "\n    \t";
        line += f->help;
        if (!f->defText.empty()) line += " (default " + f->defText + ")";
        out += line + "\n";
    }
    return out;
}

// Prints the message together with the flag list, but the returned Error carries only the message.
Error FlagSet::failf(std::string msg) {
    std::string text = msg + "\nUsage of " + name_ + ":\n" + defaults();
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    return Error(std::move(msg));
}

Result<> FlagSet::parse(Args args) {
    // Only rest_ is reset; bound variables and recorded value positions keep what earlier parses
    // set.
    rest_.clear();
    size_t i = 0;
    while (i < args.size()) {
        char* raw = args[i];
        std::string_view s(raw);
        // A word that is not a flag, including a lone "-", ends the flags and is kept in rest_.
        if (s.size() < 2 || s[0] != '-') break;
        size_t dashes = 1;
        if (s[1] == '-') {
            dashes = 2;
            // A bare "--" is consumed and ends the flags.
            if (s.size() == 2) { ++i; break; }
        }
        std::string_view name = s.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=')
            return std::unexpected(failf("bad flag syntax: " + std::string(s)));
        ++i;
        bool hasValue = false;
        std::string value;
        char* valuePtr = nullptr;
        if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
            value = std::string(name.substr(eq + 1));
            // Points into the caller's argv at the value's first byte: for "--token=abc", dashes
            // is 2 and eq is 5, so raw+8 is "abc".
            valuePtr = raw + dashes + eq + 1;
            name = name.substr(0, eq);
            hasValue = true;
        }
        Flag* f = find(name);
        if (!f) {
            // -h and -help print the usage only when no flag of that name is registered.
            if (name == "help" || name == "h") {
                std::string text = "Usage of " + name_ + ":\n" + defaults();
                std::fwrite(text.data(), 1, text.size(), stderr);
                std::fflush(stderr);
                return fail("flag: help requested");
            }
            return std::unexpected(failf("flag provided but not defined: -" + std::string(name)));
        }
        // A boolean never takes the next word, so "-v false" sets true and leaves "false" as the
        // first non-flag word. Boolean values are not recorded for scrub.
        if (f->kind == Kind::Bool) {
            if (!hasValue) value = "true";
            if (!f->set(value))
                return std::unexpected(failf("invalid boolean value " + kiv::quote(value) + " for -" +
                                             std::string(name) + ": parse error"));
            continue;
        }
        // The next word is taken as the value even when it starts with a dash.
        if (!hasValue && i < args.size()) {
            valuePtr = args[i];
            value = args[i];
            ++i;
            hasValue = true;
        }
        if (!hasValue) return std::unexpected(failf("flag needs an argument: -" + std::string(name)));
        if (!f->set(value))
            return std::unexpected(failf("invalid value " + kiv::quote(value) + " for flag -" +
                                         std::string(name) + ": parse error"));
        f->given.emplace_back(valuePtr, value.size());
    }
    for (; i < args.size(); ++i) rest_.emplace_back(args[i]);
    return {};
}

void FlagSet::scrub(std::string_view name) {
    Flag* f = find(name);
    if (!f) return;
    // Zeroing from the first byte leaves an empty C string; the argv memory the pointers refer to
    // must still be alive.
    for (auto& [p, n] : f->given) std::memset(p, 0, n);
}

namespace {
void writeLine(const std::string& text) {
    std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}
}  // namespace

void emit(const nlohmann::json& answer) { writeLine(kiv::jsonText(answer)); }
void emit(const nlohmann::ordered_json& answer) { writeLine(kiv::jsonText(answer)); }

void emitError(const Error& e) {
    nlohmann::json a;
    a["error"] = e.msg;
    a["ok"] = false;
    emit(a);
}

bool plainID(std::string_view id) {
    // Any dot is refused, which rules out "." and ".." but also names such as "v1.2".
    return !id.empty() && id.find_first_of("/\\.") == std::string_view::npos;
}

std::unexpected<Error> notBuilt(std::string_view command) {
    return fail(std::string(command) + ": not built yet");
}

}  // namespace kivrun
