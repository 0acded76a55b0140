// The client half of the terminal protocol: finds a daemon through its registration, checks it,
// and makes one connection per request. A client made by `startOwnedService` also owns the daemon
// it started: releasing it closes the owner connection and waits until that daemon is gone.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "error.h"
#include "protocol/request.h"
#include "protocol/response.h"
#include "runtime/registration.h"
#include "common/fs.h"
#include "service/types.h"

namespace vantor::client {

using protocol::Request;
using protocol::Response;
using protocol::TerminalInfo;

// An attached stream: the attach answer with its replay decoded, and the connection left open for
// `readEventFrame`.
struct Subscription {
    TerminalInfo terminal;
    protocol::Role role = protocol::Role::Observer;
    uint64_t generation = 0;
    uint64_t requestedOffset = 0;
    uint64_t availableOffset = 0;
    uint64_t endOffset = 0;
    bool truncated = false;
    std::vector<uint8_t> replay;
    kiv::Fd stream;
};

// "unexpected vantor-pty response: " and the answer's debug form.
Error unexpectedResponse(const Response& response);

class ServiceClient {
public:
    explicit ServiceClient(runtime::Registration registration) : registration_(std::move(registration)) {}
    ServiceClient(ServiceClient&& other) noexcept
        : registration_(std::move(other.registration_)), owner_(std::exchange(other.owner_, std::nullopt)) {}
    ServiceClient& operator=(ServiceClient&&) = delete;
    ~ServiceClient() { release(); }

    const runtime::Registration& registration() const { return registration_; }
    bool ownsService() const { return owner_.has_value(); }

    // One request on a new connection; an `Error` answer becomes an error with its message.
    Result<Response> request(Request request) const;
    Result<TerminalInfo> createTerminal(protocol::CreateRequest fields) const;
    Result<std::vector<TerminalInfo>> listTerminals() const;
    Result<> write(uint64_t id, std::optional<std::string> attachmentId, std::span<const uint8_t> data) const;
    Result<> resize(uint64_t id, uint16_t cols, uint16_t rows) const;
    Result<service::TerminalSnapshot> snapshot(uint64_t id) const;
    Result<service::ReplaySlice> replay(uint64_t id, uint64_t offset) const;
    Result<> terminate(uint64_t id) const;
    Result<Subscription> subscribe(uint64_t id, uint64_t offset, std::string attachmentId, protocol::Role role,
                                   bool takeover) const;

    // The owned service's release: closes the owner connection, then waits without limit for the
    // daemon to exit (it stops when its owner goes). Nothing for a client that owns nothing.
    void release();

private:
    friend Result<ServiceClient> startOwnedService(const std::filesystem::path&,
                                                   const std::optional<std::filesystem::path>&);
    struct OwnerPart {
        kiv::Fd connection;
        pid_t child = -1;
    };

    runtime::Registration registration_;
    std::optional<OwnerPart> owner_;
};

// Reads the registration, checks the protocol and that the daemon behind the socket is the one it
// names.
Result<ServiceClient> connectVerified(const std::filesystem::path& runtimeDir);

// Starts `executable` (default: this program) as `daemon --name NAME --runtime-dir DIR` in a new
// session and claims it with `own`.
Result<ServiceClient> startOwnedService(const std::filesystem::path& runtimeDir,
                                        const std::optional<std::filesystem::path>& executable = std::nullopt);

// "exit status: N", "signal: N (SIGNAME)" with " (core dumped)" when a core was written.
std::string waitStatusText(int status);

// Displayed text of a path: bytes that are not UTF-8 become U+FFFD.
std::string displayPath(const std::filesystem::path& path);

}  // namespace vantor::client
