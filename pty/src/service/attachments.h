// The actor's subscribers and controller: who may write, who receives which events, and how a
// failed or departed controller is replaced. Touched only by the actor thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "error.h"
#include "service/types.h"

namespace vantor::service {

struct Subscriber {
    sync::Sender<TerminalEvent> events;
    uint64_t controllerGeneration = 0;
    Role role = Role::Observer;
    uint64_t serial = 0;
};

class Attachments {
public:
    // Delivers the event to every subscriber; drops those whose delivery failed.
    void broadcastEvent(TerminalEvent event);

    // Write and Resize: without an id only while nobody controls; with an id only the controller.
    Result<void> checkWrite(const std::optional<std::string>& attachmentId) const;
    // Input and Control: any subscribed attachment, which takes control if it hasn't it.
    Result<void> inputStep(const std::string& attachmentId);

    // An attach in three steps, so that a refused history slice between the check and the claim
    // changes nothing: whether the attachment may take the role, then the change of controller.
    Result<void> checkClaim(const std::string& attachmentId, Role role, bool takeover) const;
    Result<void> claimControl(const std::string& attachmentId, Role role, bool takeover);
    AttachReply addSubscriber(const std::string& attachmentId, Role role, ReplaySlice slice);
    // Removes the subscription only if it is still the one with this serial; a Detach from an older
    // stream under a reused id leaves the newer one alone.
    void detach(const std::string& attachmentId, uint64_t serial);

    uint64_t generation() const { return generation_; }
    const std::optional<std::string>& controller() const { return controller_; }
    size_t size() const { return subscribers_.size(); }

    // End of the actor: the controller id, then every subscription's sending end.
    void release();

private:
    std::optional<std::string> promoteController();
    // Delivers one event; gives the ids whose delivery failed, in the order met.
    std::vector<std::string> deliverEvent(const TerminalEvent& event);

    std::unordered_map<std::string, Subscriber> subscribers_;
    std::optional<std::string> controller_;
    uint64_t generation_ = 0;
    uint64_t nextSerial_ = 1;
};

}  // namespace vantor::service
