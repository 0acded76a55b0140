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
    uint64_t controller_generation = 0;
    Role role = Role::Observer;
};

class Attachments {
public:
    // Delivers the event to every subscriber; drops those whose delivery failed.
    void broadcast_event(TerminalEvent event);

    // Write and Resize: without an id only while nobody controls; with an id only the controller.
    Result<void> check_write(const std::optional<std::string>& attachment_id) const;
    // Input and Control: any subscribed attachment, which takes control if it hasn't it.
    Result<void> input_step(const std::string& attachment_id);

    // Steps 1 and 3 to 6 of an attach; `slice` is the history slice taken between them.
    Result<void> claim_control(const std::string& attachment_id, Role role, bool takeover);
    AttachReply add_subscriber(const std::string& attachment_id, Role role, ReplaySlice slice);
    void detach(const std::string& attachment_id);

    uint64_t generation() const { return generation_; }
    const std::optional<std::string>& controller() const { return controller_; }
    size_t size() const { return subscribers_.size(); }

    // End of the actor: the controller id, then every subscription's sending end.
    void release();

private:
    std::optional<std::string> promote_controller();
    void controller_gone();

    std::unordered_map<std::string, Subscriber> subscribers_;
    std::optional<std::string> controller_;
    uint64_t generation_ = 0;
};

}  // namespace vantor::service
