#include "service/attachments.h"

#include <limits>
#include <vector>

namespace vantor::service {

namespace {
uint64_t next_generation(uint64_t g) { return g == std::numeric_limits<uint64_t>::max() ? g : g + 1; }
}  // namespace

std::vector<std::string> Attachments::deliverEvent(const TerminalEvent& event) {
    std::vector<std::string> failed;
    for (auto& [id, sub] : subscribers_) {
        TerminalEvent copy = event.clone();
        bool ok;
        if (sub.role == Role::Observer)
            ok = sub.events.try_send(copy) == sync::TrySendStatus::Ok;
        else
            ok = sub.events.send(std::move(copy));  // the controller gets every event, at its pace
        if (!ok) failed.push_back(id);
    }
    return failed;
}

// A failed controller is replaced and the change announced before the next failed id is removed,
// as if each announcement were a nested broadcast. An explicit stack stands in for that nesting,
// since its depth grows with the number of subscribers.
void Attachments::broadcast_event(TerminalEvent event) {
    struct Pass {
        std::vector<std::string> failed;
        size_t next = 0;
    };
    std::vector<Pass> stack;
    stack.push_back({deliverEvent(event), 0});
    while (!stack.empty()) {
        Pass& pass = stack.back();
        if (pass.next == pass.failed.size()) {
            stack.pop_back();
            continue;
        }
        const std::string id = pass.failed[pass.next++];
        subscribers_.erase(id);
        if (controller_ != id) continue;
        generation_ = next_generation(generation_);
        controller_ = promote_controller();
        auto failed = deliverEvent({TerminalEvent::ControllerChanged{controller_, generation_}});
        stack.push_back({std::move(failed), 0});  // `pass` may dangle from here on
    }
}

std::optional<std::string> Attachments::promote_controller() {
    Subscriber* best = nullptr;
    const std::string* best_id = nullptr;
    for (auto& [id, sub] : subscribers_) {
        if (!best || sub.controller_generation >= best->controller_generation) {
            best = &sub;
            best_id = &id;
        }
    }
    if (!best) return std::nullopt;
    best->role = Role::Controller;
    best->controller_generation = generation_;
    return *best_id;
}

Result<void> Attachments::check_write(const std::optional<std::string>& attachment_id) const {
    if (!attachment_id) {
        if (controller_) return fail("terminal input requires the active controller attachment");
        return {};
    }
    if (controller_ != attachment_id) return fail("attachment " + *attachment_id + " is not the terminal controller");
    return {};
}

Result<void> Attachments::input_step(const std::string& attachment_id) {
    auto it = subscribers_.find(attachment_id);
    if (it == subscribers_.end()) return fail("attachment " + attachment_id + " is not subscribed");
    if (controller_ == attachment_id) return {};
    if (controller_) {
        if (auto old = subscribers_.find(*controller_); old != subscribers_.end()) old->second.role = Role::Observer;
    }
    generation_ = next_generation(generation_);
    controller_ = attachment_id;
    it->second.role = Role::Controller;
    it->second.controller_generation = generation_;
    broadcast_event({TerminalEvent::ControllerChanged{controller_, generation_}});
    return {};
}

Result<void> Attachments::checkClaim(const std::string& attachment_id, Role role, bool takeover) const {
    if (role != Role::Controller || !controller_ || *controller_ == attachment_id || takeover) return {};
    return fail("terminal already has controller " + *controller_);
}

Result<void> Attachments::claim_control(const std::string& attachment_id, Role role, bool takeover) {
    if (auto r = checkClaim(attachment_id, role, takeover); !r) return r;
    if (role != Role::Controller || controller_ == attachment_id) return {};
    if (controller_) {
        if (auto old = subscribers_.find(*controller_); old != subscribers_.end()) old->second.role = Role::Observer;
    }
    generation_ = next_generation(generation_);
    controller_ = attachment_id;
    return {};
}

AttachReply Attachments::add_subscriber(const std::string& attachment_id, Role role, ReplaySlice slice) {
    auto [tx, rx] = sync::channel<TerminalEvent>(SUBSCRIPTION_CAPACITY);
    const uint64_t serial = nextSerial_++;
    Subscriber sub{std::move(tx), role == Role::Controller ? generation_ : 0, role, serial};
    subscribers_.insert_or_assign(attachment_id, std::move(sub));  // an older subscription's channel closes
    if (role == Role::Controller) broadcast_event({TerminalEvent::ControllerChanged{attachment_id, generation_}});
    return AttachReply{std::move(rx), std::move(slice), generation_, serial};
}

void Attachments::detach(const std::string& attachment_id, uint64_t serial) {
    auto it = subscribers_.find(attachment_id);
    if (it == subscribers_.end() || it->second.serial != serial) return;
    Subscriber gone = std::move(it->second);
    subscribers_.erase(it);
    if (controller_ != attachment_id) return;
    generation_ = next_generation(generation_);
    controller_ = promote_controller();
    broadcast_event({TerminalEvent::ControllerChanged{controller_, generation_}});
}

void Attachments::release() {
    controller_.reset();
    subscribers_.clear();
}

}  // namespace vantor::service
