// The claim made by `own` and the owner loop that serves the owner connection afterwards.
#include <chrono>

#include "daemon/connection.h"
#include "protocol/request.h"
#include "protocol/response.h"
#include "runtime/runtime_dir.h"

namespace vantor::daemon {

namespace {

using protocol::Request;
using protocol::Response;

ownership::Instant monotonicNow() { return std::chrono::steady_clock::now(); }

// What one request on the owner connection leads to: go on serving, or end with a result.
struct Step {
    bool end = false;
    Result<> result;
};

// The owner check comes first, under the ownership lock: a superseded generation gets one error
// and the loop ends. Then the token is checked, and a wrong one only gets an error while the
// connection stays open.
Step ownerRequest(int fd, DaemonShared& shared, const runtime::Registration& registration, uint64_t generation,
                  protocol::Envelope& envelope) {
    {
        auto o = shared.ownership.lock();
        if (!o) return {true, std::unexpected(o.error())};
        if (!(**o).isOwner(generation)) {
            o->unlock();
            return {true, protocol::sendResponse(fd, {Response::Error{"owner connection has been superseded"}})};
        }
    }
    Result<> written;
    if (!runtime::constantTimeEqual(envelope.token, registration.token)) {
        written = protocol::sendResponse(fd, {Response::Error{"authentication failed"}});
    } else if (std::holds_alternative<Request::PrepareHandoff>(envelope.request.value)) {
        // Starts as an error and is replaced by the offer once the lock is held.
        Result<ownership::HandoffOffer> offer = fail("ownership lock poisoned");
        {
            auto o = shared.ownership.lock();
            if (!o) return {true, std::unexpected(o.error())};
            // The ticket comes from randomHexId. The offer is written only after the lock is
            // released, so no socket write happens while the lock is held.
            offer = ownership::prepareHandoff(**o, generation, monotonicNow(), std::chrono::system_clock::now(),
                                              runtime::randomHexId);
        }
        if (!offer) return {true, std::unexpected(std::move(offer.error()))};
        written = protocol::sendResponse(fd, {Response::Handoff{offer->ticket, offer->expiresAt}});
    } else if (std::holds_alternative<Request::Shutdown>(envelope.request.value)) {
        // Ok is written first. The owner check is repeated under the lock because ownership may
        // have passed to another connection meanwhile.
        written = protocol::sendResponse(fd, {Response::Ok{}});
        auto o = shared.ownership.lock();
        if (!o) return {true, std::unexpected(o.error())};
        if ((**o).isOwner(generation)) shared.stopping.store(true);  // also when the Ok was not delivered
        return {true, std::move(written)};
    } else {
        written = protocol::sendResponse(fd, {Response::Error{"owner connection only accepts prepare_handoff or shutdown"}});
    }
    // A failed write ends the loop. Otherwise the connection waits for the next request.
    if (!written) return {true, std::move(written)};
    return {};
}

// Stopping is checked only between requests. A thread blocked in readEnvelope is reached through
// the socket shutdown the daemon performs at stop.
Result<> ownerLoop(int fd, DaemonShared& shared, const runtime::Registration& registration, uint64_t generation) {
    for (;;) {
        if (shared.stopping.load()) return {};
        auto envelope = protocol::readEnvelope(fd);
        if (!envelope) return std::unexpected(std::move(envelope.error()));
        auto step = ownerRequest(fd, shared, registration, generation, *envelope);
        if (step.end) return std::move(step.result);
    }
}

}  // namespace

// The instance id and the stopping flag are checked before any claim. A refused claim is answered
// with its error text and returns the result of that write, not an error.
Result<> serveOwner(int fd, DaemonShared& shared, const runtime::Registration& registration, const Request::Own& own) {
    if (own.instanceId != registration.instanceId)
        return protocol::sendResponse(fd, {Response::Error{"daemon instance_id mismatch"}});
    if (shared.stopping.load()) return protocol::sendResponse(fd, {Response::Error{"daemon is stopping"}});
    Result<uint64_t> claimed = fail("ownership lock poisoned");
    {
        auto o = shared.ownership.lock();
        if (!o) return std::unexpected(o.error());
        claimed = ownership::claim(**o, own.ticket, monotonicNow());
    }
    if (!claimed) return protocol::sendResponse(fd, {Response::Error{claimed.error().what()}});
    const uint64_t generation = *claimed;

    // The loop runs only after Owned has been delivered.
    Result<> result = protocol::sendResponse(fd, {Response::Owned{}});
    if (result) result = ownerLoop(fd, shared, registration, generation);

    // ownerLost runs after every successful claim, whether the loop ended by request, by read
    // error or by stop. This way the ownership state learns that this generation is gone.
    auto o = shared.ownership.lock();
    if (!o) return std::unexpected(o.error());
    ownership::ownerLost(**o, generation, monotonicNow());
    return result;
}

}  // namespace vantor::daemon
