#include "service/attachments.h"

#include <limits>
#include <vector>

namespace vantor::service {

namespace {
uint64_t next_generation(uint64_t g) { return g == std::numeric_limits<uint64_t>::max() ? g : g + 1; }
}  // namespace

void Attachments::broadcast_event(TerminalEvent event) {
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
    for (const auto& id : failed) {
        subscribers_.erase(id);
        if (controller_ == id) controller_gone();
    }
}

void Attachments::controller_gone() {
    generation_ = next_generation(generation_);
    controller_ = promote_controller();
    broadcast_event({TerminalEvent::ControllerChanged{controller_, generation_}});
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

Result<void> Attachments::claim_control(const std::string& attachment_id, Role role, bool takeover) {
    if (role != Role::Controller) return {};
    if (!controller_) {
        generation_ = next_generation(generation_);
        controller_ = attachment_id;
    } else if (*controller_ == attachment_id) {
        // already in control
    } else if (takeover) {
        if (auto old = subscribers_.find(*controller_); old != subscribers_.end()) old->second.role = Role::Observer;
        generation_ = next_generation(generation_);
        controller_ = attachment_id;
    } else {
        return fail("terminal already has controller " + *controller_);
    }
    return {};
}

AttachReply Attachments::add_subscriber(const std::string& attachment_id, Role role, ReplaySlice slice) {
    auto [tx, rx] = sync::channel<TerminalEvent>(SUBSCRIPTION_CAPACITY);
    Subscriber sub{std::move(tx), role == Role::Controller ? generation_ : 0, role};
    subscribers_.insert_or_assign(attachment_id, std::move(sub));  // an older subscription's channel closes
    if (role == Role::Controller) broadcast_event({TerminalEvent::ControllerChanged{attachment_id, generation_}});
    return AttachReply{std::move(rx), std::move(slice), generation_};
}

void Attachments::detach(const std::string& attachment_id) {
    auto it = subscribers_.find(attachment_id);
    if (it == subscribers_.end()) return;
    Subscriber gone = std::move(it->second);
    subscribers_.erase(it);
    if (controller_ == attachment_id) controller_gone();
}

void Attachments::release() {
    controller_.reset();
    subscribers_.clear();
}

}  // namespace vantor::service
