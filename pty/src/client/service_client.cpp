/*
 * Implements the client side of the daemon's Unix-socket protocol. Each request opens a new
 * connection, sends one envelope carrying the registration's token and reads one response. Typed
 * wrappers then check that the answer is the expected variant and decode its base64 fields.
 * subscribe keeps its connection open and hands it to the caller. connectVerified builds a client
 * from an existing registration after a ping check. startOwnedService spawns a daemon, polls for
 * its registration and claims it with Own; that connection stays in the client until release.
 */
#include "client/service_client.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "common/spawn.h"
#include "ghostty/utf8.h"
#include "protocol/base64.h"
#include "protocol/debug_text.h"
#include "protocol/frame.h"
#include "runtime/runtime_dir.h"

extern char** environ;

namespace vantor::client {

namespace fs = std::filesystem;
using kiv::Fd;

namespace {

// The total time startOwnedService waits for the spawned daemon's registration, checked once per
// poll.
constexpr auto kStartWait = std::chrono::seconds(5);
// The pause between polls, so the loop makes about 100 attempts within kStartWait.
constexpr auto kStartPoll = std::chrono::milliseconds(50);
// Receive and send timeout on the owner connection, so a daemon that never answers Own cannot
// block startup forever. The timeouts stay set on that descriptor after it is stored.
constexpr int kOwnerTimeoutSeconds = 5;

Result<Fd> connectUnix(const fs::path& path) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return failNumberedOs();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& p = path.native();
    // sun_path must keep room for a terminating NUL. addr is zero-filled, so copying at most size
    // - 1 bytes leaves that NUL in place; a longer path fails with ENAMETOOLONG.
    if (p.size() >= sizeof addr.sun_path) return failNumberedOs(ENAMETOOLONG);
    memcpy(addr.sun_path, p.data(), p.size());
    // Retries only when a signal interrupts connect. Every other failure, such as refused or
    // missing, is reported with its errno.
    while (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINTR) return failNumberedOs();
    }
    return fd;
}

// Unwraps a response into variant T. Transport errors, and Error answers already turned into
// errors by request(), pass through unchanged. Any other variant becomes an "unexpected vantor-pty
// response" error.
template <class T>
Result<T> expectVariant(Result<Response> answer) {
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (auto* v = std::get_if<T>(&answer->value)) return std::move(*v);
    return std::unexpected(unexpectedResponse(*answer));
}

// Decodes a base64 field and prefixes the decoder's error with context. For example, "!!" gives
// "invalid checkpoint base64: Invalid symbol 33, offset 0.".
Result<std::vector<uint8_t>> decodeField(const std::string& text, const char* context) {
    auto bytes = protocol::base64Decode(text);
    if (!bytes) return std::unexpected(std::move(bytes.error()).context(context));
    return bytes;
}

Result<> setTimeout(int fd, int option, int seconds) {
    // Whole seconds with zero microseconds, applied to whichever of SO_RCVTIMEO or SO_SNDTIMEO is
    // given.
    timeval tv{seconds, 0};
    if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return failNumberedOs();
    return {};
}

Result<fs::path> runningExecutable() {
    std::error_code ec;
    // Linux's link to the running program, used as the default daemon executable.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return failNumberedOs(ec.value());
    return exe;
}

// Runs the daemon with null standard streams as the leader of a new session.
Result<pid_t> spawnDaemon(const fs::path& exe, const std::string& name, const std::string& dir) {
    kiv::SpawnOptions o;
    o.program = exe.native();
    // The daemon receives the runtime folder split in two: its last component as --name and its
    // parent as --runtime-dir.
    o.argv = {exe.native(), "daemon", "--name", name, "--runtime-dir", dir};
    for (int fd = 0; fd < 3; ++fd) o.fds.push_back(kiv::SpawnFd::null(fd));
    o.setsid = true;
    auto spawned = kiv::spawn(o);
    // Only the OS error number is kept, with context. A missing program reads "failed to spawn
    // vantor-pty: No such file or directory (os error 2)".
    if (!spawned) return std::unexpected(numberedOsError(spawned.error().err).context("failed to spawn vantor-pty"));
    pid_t pid = *spawned;
    return pid;
}

}  // namespace

// Paths are raw bytes. Reinterpreting them as uint8_t lets the lossy decoder replace each invalid
// sequence, so "/tmp/x/\xff" displays as "/tmp/x/" followed by U+FFFD.
std::string displayPath(const fs::path& path) {
    const std::string& p = path.native();
    return ghostty::utf8Lossy(std::span(reinterpret_cast<const uint8_t*>(p.data()), p.size()));
}

Error unexpectedResponse(const Response& response) {
    return Error("unexpected vantor-pty response: " + protocol::debugResponse(response));
}

// Decodes a waitpid status. An exit yields its code. A signal yields its number and name, and
// sigabbrev_np's name lacks the "SIG" prefix, which is added here; an unknown signal reads
// "unknown". Anything else, such as a stopped status, falls to the last line.
std::string waitStatusText(int status) {
    if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const char* name = sigabbrev_np(sig);
        std::string out = "signal: " + std::to_string(sig) + " (" + (name ? "SIG" + std::string(name) : "unknown") + ")";
        if (WCOREDUMP(status)) out += " (core dumped)";
        return out;
    }
    return "unrecognised wait status: " + std::to_string(status);
}

// The connection closes when fd leaves scope, so each call is one connect, one envelope and one
// response. An Error answer becomes a plain error carrying only the daemon's message, such as
// "authentication failed".
Result<Response> ServiceClient::request(Request request) const {
    auto fd = connectUnix(registration_.socket);
    // Only connect failures get the socket path as context; send and read errors are returned
    // unchanged.
    if (!fd) return std::unexpected(std::move(fd.error()).context("failed to connect to " + displayPath(registration_.socket)));
    if (auto sent = protocol::sendEnvelope(fd->get(), {registration_.token, std::move(request)}); !sent)
        return std::unexpected(std::move(sent.error()));
    auto answer = protocol::readResponse(fd->get());
    if (!answer) return answer;
    if (auto* e = std::get_if<Response::Error>(&answer->value)) return fail(std::move(e->message));
    return answer;
}

Result<TerminalInfo> ServiceClient::createTerminal(protocol::CreateRequest fields) const {
    auto created = expectVariant<Response::Created>(request({std::move(fields)}));
    if (!created) return std::unexpected(std::move(created.error()));
    return std::move(created->terminal);
}

Result<std::vector<TerminalInfo>> ServiceClient::listTerminals() const {
    auto list = expectVariant<Response::Terminals>(request({Request::List{}}));
    if (!list) return std::unexpected(std::move(list.error()));
    return std::move(list->terminals);
}

Result<> ServiceClient::write(uint64_t id, std::optional<std::string> attachmentId, std::span<const uint8_t> data) const {
    // The bytes travel as base64, so an empty span is sent as an empty string.
    auto ok = expectVariant<Response::Ok>(request({Request::Write{id, std::move(attachmentId), protocol::base64Encode(data)}}));
    if (!ok) return std::unexpected(std::move(ok.error()));
    return {};
}

Result<> ServiceClient::resize(uint64_t id, uint16_t cols, uint16_t rows) const {
    // This wrapper never sends an attachment id.
    auto ok = expectVariant<Response::Ok>(request({Request::Resize{id, std::nullopt, cols, rows}}));
    if (!ok) return std::unexpected(std::move(ok.error()));
    return {};
}

Result<service::TerminalSnapshot> ServiceClient::snapshot(uint64_t id) const {
    auto snap = expectVariant<Response::Snapshot>(request({Request::Snapshot{id}}));
    if (!snap) return std::unexpected(std::move(snap.error()));
    // The checkpoint is decoded only after the variant check. A bad encoding fails the whole call
    // even though the rest of the answer arrived.
    auto checkpoint = decodeField(snap->checkpointBase64, "invalid checkpoint base64");
    if (!checkpoint) return std::unexpected(std::move(checkpoint.error()));
    return service::TerminalSnapshot{std::move(snap->terminal), std::move(snap->text), std::move(*checkpoint),
                                     snap->cursorX, snap->cursorY};
}

Result<service::ReplaySlice> ServiceClient::replay(uint64_t id, uint64_t offset) const {
    auto slice = expectVariant<Response::Replay>(request({Request::Replay{id, offset}}));
    if (!slice) return std::unexpected(std::move(slice.error()));
    auto data = decodeField(slice->dataBase64, "invalid replay base64");
    if (!data) return std::unexpected(std::move(data.error()));
    // The offsets are copied as the daemon sent them; only the data is decoded.
    return service::ReplaySlice{std::move(*data), slice->requestedOffset, slice->availableOffset, slice->endOffset,
                                slice->truncated};
}

Result<> ServiceClient::terminate(uint64_t id) const {
    auto ok = expectVariant<Response::Ok>(request({Request::Terminate{id}}));
    if (!ok) return std::unexpected(std::move(ok.error()));
    return {};
}

// Does not use request(), because the connection must outlive the call. The fd is moved into the
// returned Subscription, which then reads event frames from it.
Result<Subscription> ServiceClient::subscribe(uint64_t id, uint64_t offset, std::string attachmentId,
                                              protocol::Role role, bool takeover) const {
    auto fd = connectUnix(registration_.socket);
    // Unlike request(), a connect failure here gets no "failed to connect" context.
    if (!fd) return std::unexpected(std::move(fd.error()));
    if (auto sent = protocol::sendEnvelope(
            fd->get(), {registration_.token, {Request::Subscribe{id, offset, std::move(attachmentId), role, takeover}}});
        !sent)
        return std::unexpected(std::move(sent.error()));
    auto answer = protocol::readResponse(fd->get());
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (auto* e = std::get_if<Response::Error>(&answer->value)) return fail(std::move(e->message));
    auto* attached = std::get_if<Response::Attached>(&answer->value);
    // Any answer other than Error or Attached ends the attempt, and the connection is closed with
    // fd.
    if (!attached) return std::unexpected(unexpectedResponse(*answer));
    auto replay = decodeField(attached->replayBase64, "invalid subscription replay base64");
    if (!replay) return std::unexpected(std::move(replay.error()));
    return Subscription{std::move(attached->terminal), attached->role,       attached->generation,
                        attached->requestedOffset,    attached->availableOffset, attached->endOffset,
                        attached->truncated,           std::move(*replay),   std::move(*fd)};
}

// Moves the owner part out and clears owner_ first, so a second call or the destructor finds
// nothing to do. Order matters: the connection is closed before waitpid, and the wait has no
// limit. Reaping the child also keeps it from lingering as a zombie.
void ServiceClient::release() {
    if (!owner_) return;
    OwnerPart owner = std::move(*owner_);
    owner_.reset();
    owner.connection.reset();
    // Retries only on EINTR; any other failure, or success, ends the loop.
    while (::waitpid(owner.child, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Checks run in a fixed order: read the registration, check folder ownership, compare protocols,
// and only then connect. A protocol mismatch is therefore reported without any connection attempt.
Result<ServiceClient> connectVerified(const fs::path& runtimeDir) {
    auto reg = runtime::readRegistration(runtimeDir);
    if (!reg) return std::unexpected(std::move(reg.error()));
    // A registration in a folder that another user could have made is not trusted.
    if (auto owned = runtime::checkRuntimeDirOwnership(runtimeDir); !owned) return std::unexpected(owned.error());
    if (reg->protocol != runtime::kProtocolVersion)
        return fail("vantor-pty protocol mismatch: service=" + std::to_string(reg->protocol) +
                    ", client=" + std::to_string(runtime::kProtocolVersion));
    ServiceClient client(std::move(*reg));
    // Ping proves the socket's listener is the daemon the registration names, not merely some
    // process at that path.
    auto pong = client.request({Request::Ping{}});
    if (!pong) return std::unexpected(std::move(pong.error()));
    auto* p = std::get_if<Response::Pong>(&pong->value);
    const auto& r = client.registration();
    // A non-Pong answer leaves p null and gets the same mismatch message as a wrong instance id,
    // pid or protocol.
    if (!p || p->instanceId != r.instanceId || p->pid != r.pid || p->protocol != runtime::kProtocolVersion)
        return fail("vantor-pty registration did not match the running service");
    return client;
}

// Validates the folder name, spawns the daemon, then polls until the child either exits, publishes
// a registration with its own pid, or runs out of time. The winning registration's connection
// becomes the owner connection held by the returned client.
Result<ServiceClient> startOwnedService(const fs::path& runtimeDir, const std::optional<fs::path>& executable) {
    const fs::path name = runtimeDir.filename();
    const std::string& nameText = name.native();
    // The last path component must be a real UTF-8 name. "/" has an empty filename, while "a/."
    // and "a/.." end in "." and "..", so all are refused before anything is spawned.
    if (nameText.empty() || nameText == "." || nameText == ".." ||
        !protocol::isValidUtf8(nameText))
        return fail("invalid runtime directory " + displayPath(runtimeDir));
    const fs::path dir = runtimeDir.parent_path();

    fs::path exe;
    if (executable) {
        exe = *executable;
    } else {
        auto found = runningExecutable();
        if (!found) return std::unexpected(std::move(found.error()));
        exe = std::move(*found);
    }
    auto child = spawnDaemon(exe, nameText, dir.native());
    if (!child) return std::unexpected(std::move(child.error()));

    const auto deadline = std::chrono::steady_clock::now() + kStartWait;
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) return fail("vantor-pty did not become ready");
        int status = 0;
        // WNOHANG returns 0 while the child still runs; its own pid means it has already exited
        // and been reaped.
        pid_t done = ::waitpid(*child, &status, WNOHANG);
        if (done < 0) return failNumberedOs();
        if (done == *child)
            return fail("vantor-pty daemon exited before ownership acquisition: " + waitStatusText(status));
        auto reg = runtime::readRegistration(runtimeDir);
        // A registration left by another process has a different pid and is skipped until this
        // child's registration appears. The cast matches the registration's unsigned pid field.
        if (reg && reg->pid == uint32_t(*child)) {
            auto fd = connectUnix(reg->socket);
            if (!fd) return std::unexpected(std::move(fd.error()));
            if (auto t = setTimeout(fd->get(), SO_RCVTIMEO, kOwnerTimeoutSeconds); !t) return std::unexpected(t.error());
            if (auto t = setTimeout(fd->get(), SO_SNDTIMEO, kOwnerTimeoutSeconds); !t) return std::unexpected(t.error());
            // Own names the instance from the registration just read, so the claim applies only to
            // that daemon instance.
            if (auto sent = protocol::sendEnvelope(fd->get(), {reg->token, {Request::Own{reg->instanceId, std::nullopt}}});
                !sent)
                return std::unexpected(std::move(sent.error()));
            auto answer = protocol::readResponse(fd->get());
            if (!answer) return std::unexpected(std::move(answer.error()));
            if (!std::holds_alternative<Response::Owned>(answer->value))
                return std::unexpected(unexpectedResponse(*answer));
            ServiceClient client(std::move(*reg));
            // The connection is kept open; only the claiming connection and child pid make this
            // client the owner.
            client.owner_ = ServiceClient::OwnerPart{std::move(*fd), *child};
            return client;
        }
        std::this_thread::sleep_for(kStartPoll);
    }
}

}  // namespace vantor::client
