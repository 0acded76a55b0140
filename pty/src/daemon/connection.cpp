/*
 * Serves one accepted daemon connection. It reads one envelope and refuses it unless the token
 * matches. An Own request goes to serveOwner and a Subscribe to a long-lived event stream; any
 * other request gets exactly one response from dispatch, which makes at most one registry call. A
 * subscription sends Attached with its replay, then forwards terminal events. A watcher thread on
 * a duplicate descriptor notices the client hanging up. Shutdown sets the shared stopping flag
 * only after its reply is written.
 */
#include "daemon/connection.h"

#include <fcntl.h>
#include <sys/socket.h>

#include "protocol/base64.h"
#include "protocol/frame.h"
#include "protocol/overloaded.h"
#include "protocol/request.h"
#include "protocol/response.h"
#include "runtime/runtime_dir.h"
#include "sync/thread.h"

namespace vantor::daemon {

namespace {

using protocol::Request;
using protocol::Response;

// A bad encoding is reported with the "invalid input base64" context, and the registry is never
// called.
Result<service::Bytes> decodeInput(const std::string& text) {
    auto bytes = protocol::base64Decode(text);
    if (!bytes) return std::unexpected(std::move(bytes.error()).context("invalid input base64"));
    return std::move(*bytes);
}

std::string encode(const service::Bytes& bytes) { return protocol::base64Encode(std::span<const uint8_t>(bytes)); }

// Passes an error through unchanged, or turns the value into a Response with make.
template <class T>
Result<Response> answer(Result<T> r, auto make) {
    if (!r) return std::unexpected(std::move(r.error()));
    return make(std::move(*r));
}

// For registry calls with no value: success becomes Ok.
Result<Response> ok(Result<void> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return Response{Response::Ok{}};
}

// One ordinary request: at most one registry call, its answer as a Response.
Result<Response> dispatch(Request& request, DaemonShared& shared, const runtime::Registration& registration) {
    auto& reg = shared.registry;
    return std::visit(
        protocol::Overloaded{
            [&](Request::Ping&) -> Result<Response> {
                return Response{Response::Pong{registration.instanceId, registration.pid, registration.protocol}};
            },
            [&](Request::PrepareHandoff&) -> Result<Response> { return fail("handoff requires the owner connection"); },
            [&](Request::Create& c) -> Result<Response> {
                return answer(reg.createTerminal(std::move(c)),
                              [](protocol::TerminalInfo t) { return Response{Response::Created{std::move(t)}}; });
            },
            [&](Request::List&) -> Result<Response> {
                return answer(reg.listTerminals(), [](std::vector<protocol::TerminalInfo> t) {
                    return Response{Response::Terminals{std::move(t)}};
                });
            },
            [&](Request::Write& w) -> Result<Response> {
                auto data = decodeInput(w.dataBase64);
                if (!data) return std::unexpected(std::move(data.error()));
                return ok(reg.write(w.id, std::move(w.attachmentId), std::move(*data)));
            },
            [&](Request::Resize& r) -> Result<Response> {
                return ok(reg.resize(r.id, std::move(r.attachmentId), r.cols, r.rows));
            },
            [&](Request::Control& c) -> Result<Response> {
                return ok(reg.control(c.id, std::move(c.attachmentId), c.cols, c.rows));
            },
            [&](Request::Input& i) -> Result<Response> {
                auto data = decodeInput(i.dataBase64);
                if (!data) return std::unexpected(std::move(data.error()));
                return ok(reg.input(i.id, std::move(i.attachmentId), i.cols, i.rows, std::move(*data)));
            },
            [&](Request::Snapshot& s) -> Result<Response> {
                return answer(reg.snapshot(s.id), [](service::TerminalSnapshot v) {
                    return Response{Response::Snapshot{std::move(v.info), std::move(v.text), encode(v.checkpoint),
                                                       v.cursorX, v.cursorY}};
                });
            },
            [&](Request::ReadRows& r) -> Result<Response> {
                return answer(reg.readRows(r.id, r.rows), [](service::TerminalRows v) {
                    return Response{Response::Rows{std::move(v.info), std::move(v.lines), v.cursorX, v.cursorY}};
                });
            },
            [&](Request::Replay& r) -> Result<Response> {
                return answer(reg.replay(r.id, r.offset), [](service::ReplaySlice v) {
                    return Response{Response::Replay{v.requestedOffset, v.availableOffset, v.endOffset, v.truncated,
                                                     encode(v.data)}};
                });
            },
            [&](Request::Terminate& t) -> Result<Response> { return ok(reg.terminate(t.id)); },
            [&](Request::Shutdown&) -> Result<Response> { return Response{Response::Ok{}}; },
            [&](auto&) -> Result<Response> { return fail("unexpected request"); },  // own, subscribe: not here
        },
        request.value);
}

// Output goes out as an output frame carrying its start and end offsets. Every other event is sent
// as the matching Response, with the Resized checkpoint base64-encoded.
Result<> writeEvent(int fd, service::TerminalEvent& event) {
    using E = service::TerminalEvent;
    return std::visit(
        protocol::Overloaded{
            [&](E::Output& o) { return protocol::writeOutputFrame(fd, o.startOffset, o.endOffset, o.data); },
            [&](E::Resized& r) {
                return protocol::sendResponse(
                    fd, {Response::Resized{r.cols, r.rows, r.generation, encode(r.checkpoint)}});
            },
            [&](E::Exited& x) { return protocol::sendResponse(fd, {Response::Exited{x.exitCode, x.finalOffset}}); },
            [&](E::ControllerChanged& c) {
                return protocol::sendResponse(fd, {Response::ControllerChanged{c.attachmentId, c.generation}});
            },
            [&](E::TitleChanged& t) { return protocol::sendResponse(fd, {Response::TitleChanged{t.title}}); },
            [&](E::ForegroundProcessChanged& f) {
                return protocol::sendResponse(fd, {Response::ForegroundProcessChanged{f.process}});
            },
        },
        event.value);
}

// Any byte from the client, its end of stream or a failed read ends its stream.
void peerHangupWatchThread(kiv::Fd duplicate, sync::Sender<std::monostate> hangup) {
    // The received byte is discarded. recv returns on data, end of stream or an error, and each of
    // these sends the one hang-up message.
    uint8_t byte;
    (void)::recv(duplicate.get(), &byte, 1, 0);
    hangup.send(std::monostate{});
}

Result<> streamEvents(int fd, service::AttachmentGuard& guard, sync::Receiver<std::monostate>& hangup,
                      const std::atomic<bool>& stopping) {
    for (;;) {
        // Checked at least once per kSubscriptionPoll, because selectReady gives up at that
        // deadline.
        if (stopping.load()) return {};
        const auto ready = sync::selectReady(hangup, guard.events(), sync::Clock::now() + kSubscriptionPoll);
        if (ready == sync::Ready::Timeout) continue;
        if (ready == sync::Ready::First) return {};  // a hang-up, or the watcher is gone
        // The events channel was ready, yet nothing may be waiting. An empty receive just polls
        // again.
        auto event = guard.events().tryRecv();
        if (!event) {
            if (event.error() == sync::RecvError::Disconnected) return {};  // the actor dropped this stream
            continue;
        }
        if (auto r = writeEvent(fd, *event); !r) return r;
        // Exited is the last event sent on a stream; the loop ends right after writing it.
        if (std::holds_alternative<service::TerminalEvent::Exited>(event->value)) return {};
    }
}

Result<> serveSubscription(int fd, DaemonShared& shared, Request::Subscribe& s) {
    // The returned guard keeps the attachment alive. Destroying it at return detaches.
    auto attached = shared.registry.attach(s.id, s.offset, s.attachmentId, s.role, s.takeover);
    if (!attached) return std::unexpected(std::move(attached.error()));
    auto& guard = *attached;
    const auto& replay = guard.replay();
    Response first{Response::Attached{guard.info(), s.role, guard.generation(), replay.requestedOffset,
                                      replay.availableOffset, replay.endOffset, replay.truncated,
                                      encode(replay.data)}};
    // The Attached answer must precede every event frame, since the client reads it as the reply
    // to Subscribe.
    if (auto r = protocol::sendResponse(fd, first); !r) return r;

    // The watcher gets its own descriptor for the same socket, so it can block in recv and close
    // that copy while fd stays owned by serveConnection.
    int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return failNumberedOs();
    // Capacity 1 is enough, because the watcher sends at most once.
    auto [hangupTx, hangupRx] = sync::channel<std::monostate>(1);
    auto watcher = sync::spawnNamed("vantor-pty-hangup", [d = kiv::Fd(dup), tx = std::move(hangupTx)]() mutable {
        peerHangupWatchThread(std::move(d), std::move(tx));
    });
    if (!watcher) return std::unexpected(std::move(watcher.error()).context("failed to spawn hang-up watcher"));

    // Runs until a hang-up, a disconnect from the terminal actor, an Exited event, a write failure
    // or a daemon stop.
    auto result = streamEvents(fd, guard, hangupRx, shared.stopping);
    ::shutdown(fd, SHUT_WR);  // the client reads the end of the stream after the last frame
    // join returns only after the watcher's recv returns. That needs the client to send a byte,
    // close its end, or hit a read error.
    watcher->join();
    hangupRx.reset();
    return result;  // the guard goes with `attached`, sending the Detach
}

}  // namespace

Result<> serveConnection(kiv::Fd connection, DaemonShared& shared, const runtime::Registration& registration) {
    const int fd = connection.get();
    // A failed read gets no reply; the error is returned and the connection closes.
    auto envelope = protocol::readEnvelope(fd);
    if (!envelope) return std::unexpected(std::move(envelope.error()));
    // The token must match before the request is looked at. A mismatch is answered with an Error
    // response, and serving it counts as a success.
    if (!runtime::constantTimeEqual(envelope->token, registration.token))
        return protocol::sendResponse(fd, {Response::Error{"authentication failed"}});

    auto& request = envelope->request;
    if (auto* own = std::get_if<Request::Own>(&request.value)) return serveOwner(fd, shared, registration, *own);
    if (auto* sub = std::get_if<Request::Subscribe>(&request.value)) return serveSubscription(fd, shared, *sub);

    auto response = dispatch(request, shared, registration);
    auto written = protocol::sendResponse(
        fd, response ? std::move(*response) : Response{Response::Error{response.error().what()}});
    // Set after the reply is written, so the Shutdown sender still gets its Ok.
    if (std::holds_alternative<Request::Shutdown>(request.value)) shared.stopping.store(true);
    return written;
}

}  // namespace vantor::daemon
