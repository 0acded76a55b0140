// The one-shot client commands: status, list, stop and watch.
#include <sys/random.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "cli.h"
#include "protocol/frame.h"
#include "protocol/terminal_types.h"

namespace vantor::cli {

namespace {

using client::ServiceClient;
using protocol::Response;

// stop polls every kStopPoll for up to kStopWait, about 200 checks. Its failure text states "5s"
// itself.
constexpr auto kStopWait = std::chrono::seconds(5);
constexpr auto kStopPoll = std::chrono::milliseconds(25);

// Renders an optional as "Some(n)" or "None", the form both the list and the watch output use.
std::string debugOptional(const std::optional<uint32_t>& v) {
    return v ? "Some(" + std::to_string(*v) + ")" : "None";
}

// Any answer other than Terminals becomes the client's unexpected-response error.
Result<std::vector<protocol::TerminalInfo>> requestList(const ServiceClient& client) {
    auto answer = client.request({protocol::Request::List{}});
    if (!answer) return std::unexpected(std::move(answer.error()));
    auto* list = std::get_if<Response::Terminals>(&answer->value);
    if (!list) return std::unexpected(client::unexpectedResponse(*answer));
    return std::move(list->terminals);
}

// Builds "watch-", the process id, "-" and 64 random bits as 16 hex digits. The loop repeats
// getrandom until it fills all eight bytes.
std::string watchAttachmentId() {
    uint64_t random = 0;
    while (getrandom(&random, sizeof random, 0) != sizeof random) {
    }
    char hex[17];
    snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(random));
    return "watch-" + std::to_string(::getpid()) + "-" + hex;
}

}  // namespace

Result<> printTerminalList(const ServiceClient& client) {
    auto terminals = requestList(client);
    if (!terminals) return std::unexpected(std::move(terminals.error()));
    // An empty list prints a hint line instead of nothing.
    if (terminals->empty()) return writeOut("no terminals; try `new`\n");
    std::string out;
    for (const auto& t : *terminals) {
        // Each row holds the id, the pid, COLSxROWS, the lifecycle, the raw output range
        // head..tail and the title. All rows go out in a single writeOut.
        out += std::to_string(t.id) + "  pid=" + debugOptional(t.pid) + "  " + std::to_string(t.cols) + "x" +
               std::to_string(t.rows) + "  " + protocol::debugTerminalLifecycle(t.lifecycle) +
               "  raw=" + std::to_string(t.outputHead) + ".." + std::to_string(t.outputTail) + "  " + t.title + "\n";
    }
    return writeOut(out);
}

Result<> printStatus(const std::filesystem::path& runtimeDir) {
    auto client = client::connectVerified(runtimeDir);
    if (!client) return std::unexpected(std::move(client.error()));
    // The list is used only for its count, but a daemon that cannot answer it also makes status
    // fail.
    auto terminals = requestList(*client);
    if (!terminals) return std::unexpected(std::move(terminals.error()));
    const auto& reg = client->registration();
    return writeOut("vantor-pty running: pid=" + std::to_string(reg.pid) + " instance=" + reg.instanceId +
                    " terminals=" + std::to_string(terminals->size()) + "\n");
}

Result<> stopService(const std::filesystem::path& runtimeDir) {
    auto client = client::connectVerified(runtimeDir);
    if (!client) return std::unexpected(std::move(client.error()));
    // The pid is read before the shutdown so the messages can name it after the daemon is gone.
    const uint32_t pid = client->registration().pid;
    auto answer = client->request({protocol::Request::Shutdown{}});
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (!std::holds_alternative<Response::Ok>(answer->value)) return std::unexpected(client::unexpectedResponse(*answer));
    const auto deadline = std::chrono::steady_clock::now() + kStopWait;
    for (;;) {
        // The deadline is checked before each connection attempt, so a daemon still answering
        // after kStopWait gives the "did not stop" error.
        if (std::chrono::steady_clock::now() >= deadline)
            return fail("vantor-pty pid=" + std::to_string(pid) + " did not stop within 5s");
        // Any failure of connectVerified counts as the daemon having stopped, whatever its cause.
        if (!client::connectVerified(runtimeDir))
            return writeOut("stopped vantor-pty pid=" + std::to_string(pid) + " (all terminals exited)\n");
        std::this_thread::sleep_for(kStopPoll);
    }
}

Result<> watchTerminal(const CommandLine& line) {
    if (line.positionals.empty()) return fail("usage: vantor-pty watch TERMINAL_ID --name NAME");
    // The ID is parsed untrimmed and before the runtime directory, so a bad ID is reported ahead
    // of a missing --name.
    auto id = withContext(parseU64(line.positionals[0]), "expected terminal ID");
    if (!id) return std::unexpected(std::move(id.error()));
    auto dir = requireRuntimeDir(line);
    if (!dir) return std::unexpected(std::move(dir.error()));
    auto client = client::connectVerified(*dir);
    if (!client) return std::unexpected(std::move(client.error()));
    // Subscribes as an observer under a fresh attachment id.
    auto sub = client->subscribe(*id, 0, watchAttachmentId(), protocol::Role::Observer, false);
    if (!sub) return std::unexpected(std::move(sub.error()));
    // The replay bytes go to standard output before any stream event is read.
    if (auto w = writeOut({reinterpret_cast<const char*>(sub->replay.data()), sub->replay.size()}); !w) return w;
    // A terminal whose exit was reported before the attach sends no exit event: its stream would only
    // end when the daemon stops. Its replay is all of its output, so end as the exit event would.
    if (auto* exited = sub->terminal.lifecycle.asExited())
        return writeErr("\nterminal exited: " + debugOptional(exited->exitCode) + "\n");
    for (;;) {
        // Output frames go to standard output unchanged, while resize and exit notices go to
        // standard error, so standard output carries only terminal bytes.
        auto event = protocol::readEventFrame(sub->stream.get());
        if (!event) return std::unexpected(std::move(event.error()));
        if (auto* out = std::get_if<protocol::StreamEvent::Output>(&event->value)) {
            if (auto w = writeOut({reinterpret_cast<const char*>(out->data.data()), out->data.size()}); !w) return w;
            continue;
        }
        const Response& r = std::get<Response>(event->value);
        if (auto* resized = std::get_if<Response::Resized>(&r.value)) {
            if (auto w = writeErr("\nterminal resized: " + std::to_string(resized->cols) + "x" +
                                  std::to_string(resized->rows) + "\n");
                !w)
                return w;
        } else if (auto* exited = std::get_if<Response::Exited>(&r.value)) {
            // An exit event ends watch successfully once its notice is written.
            return writeErr("\nterminal exited: " + debugOptional(exited->exitCode) + "\n");
        } else if (auto* error = std::get_if<Response::Error>(&r.value)) {
            return fail(error->message);
        } else if (!std::holds_alternative<Response::ControllerChanged>(r.value) &&
                   !std::holds_alternative<Response::TitleChanged>(r.value) &&
                   !std::holds_alternative<Response::ForegroundProcessChanged>(r.value)) {
            // Controller, title and foreground-process changes are skipped; any other response
            // ends watch with an error.
            return fail("unexpected stream response: " + protocol::debugResponse(r));
        }
    }
}

}  // namespace vantor::cli
