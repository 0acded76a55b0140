// libFuzzer target over the protocol's JSON readers: any bytes must give a value or a failure text,
// never a crash, a leak or undefined behaviour.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/json_fields.h"
#include "protocol/json_reader.h"
#include "protocol/request.h"
#include "protocol/response.h"
#include "protocol/terminal_types.h"

using namespace vantor::protocol;

namespace {

void checkQuickAgrees(std::string_view text) {
    if (auto quick = deserializeResponseQuick(text)) {
        auto full = deserializeResponseFull(text);
        if (!full || !(*full == *quick)) __builtin_trap();
    }
}

// Frames as our writer gives them, one per variant shape the quick reader knows.
const std::vector<std::string>& writtenFrames() {
    static const std::vector<std::string> frames = [] {
        TerminalInfo info;
        info.id = 7;
        info.pid = 4242;
        info.title = "bash";
        info.groupId = "g1";
        info.command = {"/bin/bash", "-l"};
        info.cwd = "/tmp";
        info.cols = 80;
        info.rows = 24;
        info.lifecycle = TerminalLifecycle::exited(1);
        info.outputTail = 1520;
        TerminalInfo other = info;
        other.pid.reset();
        other.foregroundProcess = "vim";
        other.lifecycle = TerminalLifecycle::failed("boom");
        TerminalInfo running = info;
        running.lifecycle = TerminalLifecycle::running();
        const Response responses[] = {
            {Response::Owned{}},
            {Response::Handoff{"tk", 1700000000000}},
            {Response::Pong{"abc", 77, 7}},
            {Response::Created{info}},
            {Response::Terminals{{info, other, running}}},
            {Response::Ok{}},
            {Response::Snapshot{other, "line", "G1s=", 5, 6}},
            {Response::Rows{running, {"a", "", "c"}, 1, 2}},
            {Response::Replay{10, 12, 20, true, "eHk="}},
            {Response::Attached{info, Role::Observer, 2, 0, 0, 9, false, "cQ=="}},
            {Response::Resized{100, 30, 4, "Y2s="}},
            {Response::Exited{0, 42}},
            {Response::Exited{std::nullopt, 42}},
            {Response::ControllerChanged{"a1", 3}},
            {Response::ControllerChanged{std::nullopt, 2}},
            {Response::TitleChanged{"t\u00e9"}},
            {Response::ForegroundProcessChanged{"vim"}},
            {Response::ForegroundProcessChanged{std::nullopt}},
            {Response::Error{"authentication failed"}},
        };
        std::vector<std::string> out;
        for (const auto& r : responses) out.push_back(*serializeResponseText(r));
        return out;
    }();
    return frames;
}

// The first input byte picks a written frame; each further group of three bytes is one edit: a
// position (two bytes) and a byte that replaces the one there, or, for the three highest values,
// removes it, puts a blank before it, or repeats the quoted text that starts at or after it (so that
// a key or value can stand where a key's colon was taken away).
std::string editedFrame(const uint8_t* data, size_t size) {
    const auto& frames = writtenFrames();
    std::string t = frames[data[0] % frames.size()];
    for (size_t k = 1; k + 3 <= size; k += 3) {
        size_t at = ((size_t(data[k]) << 8) | data[k + 1]) % (t.size() + 1);
        uint8_t b = data[k + 2];
        if (b == 0xFF) {
            if (at < t.size()) t.erase(at, 1);
        } else if (b == 0xFD) {
            size_t open = t.find('"', at);
            size_t close = open == std::string::npos ? open : t.find('"', open + 1);
            if (close != std::string::npos) t.insert(open, t.substr(open, close + 1 - open));
        } else if (b == 0xFE || at == t.size()) {
            t.insert(at, 1, b == 0xFE ? ' ' : char(b));
        } else {
            t[at] = char(b);
        }
    }
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto v = parseJson(text)) {
        JsonValue a = *v, b = *v, c = *v;
        if (auto info = deserializeTerminalInfo(a)) (void)debugTerminalInfo(*info, {true, 0});
        (void)deserializeTerminalLifecycle(b);
        (void)deserializeRole(c);
    } else {
        (void)v.error().text();
    }

    // A record read straight from the text, whose unknown members go through the skipper.
    static constexpr std::string_view keys[] = {"token", "n"};
    std::string token;
    uint32_t n = 0;
    TextReader r(text);
    auto rec = readRecordText(r, {"struct Probe", keys, 2}, [&](size_t k, TextReader& tr) {
        return k == 0 ? readTextField(tr, token, "a string") : readTextField(tr, n, "u32");
    });
    if (rec) (void)r.end();

    if (auto env = deserializeEnvelope(text)) {
        auto again = serializeEnvelope(*env);
        if (again) {
            auto back = deserializeEnvelope(*again);
            if (!back || !(*back == *env)) __builtin_trap();  // what we write we must read back
        }
    }

    // The quick reader reads only what the full reader reads alike. Random bytes almost never take
    // the quick way, so the same check also runs on one of our writer's frames with the input's edits.
    checkQuickAgrees(text);
    if (size >= 1) checkQuickAgrees(editedFrame(data, size));

    if (auto response = deserializeResponse(text)) {
        (void)debugResponse(*response);
        auto again = serializeResponseText(*response);
        if (again) {
            auto back = deserializeResponse(*again);
            if (!back || !(*back == *response)) __builtin_trap();
        }
    }
    return 0;
}
