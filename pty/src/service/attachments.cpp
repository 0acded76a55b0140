/*
 * Keeps the terminal's subscriber table and its single controller id, and fans each TerminalEvent
 * out over one channel per subscriber. Attaching runs checkClaim, then claimControl, then
 * addSubscriber. inputStep and detach also move control. Every change of controller bumps
 * generation_ and is announced as ControllerChanged through broadcastEvent. A failed delivery
 * removes that subscriber. Losing the controller that way calls promoteController, which picks the
 * remaining subscriber with the highest controllerGeneration.
 */
#include "service/attachments.h"

#include <limits>
#include <vector>

namespace vantor::service {

namespace {
// Saturates instead of wrapping, so a generation never falls back to an earlier value; at the
// maximum it stays there.
uint64_t nextGeneration(uint64_t g) { return g == std::numeric_limits<uint64_t>::max() ? g : g + 1; }
}  // namespace

std::vector<std::string> Attachments::deliverEvent(const TerminalEvent& event) {
    std::vector<std::string> failed;
    for (auto& [id, sub] : subscribers_) {
        // Each subscriber gets its own clone, since the controller's copy is moved into its
        // channel.
        TerminalEvent copy = event.clone();
        bool ok;
        // Observers get a non-blocking trySend, and anything but Ok counts as failure, so an
        // observer whose queue is full is dropped instead of holding up the loop.
        if (sub.role == Role::Observer)
            ok = sub.events.trySend(copy) == sync::TrySendStatus::Ok;
        else
            ok = sub.events.send(std::move(copy));  // the controller gets every event, at its pace
        // Ids are only collected here, because erasing from subscribers_ inside this range-for
        // would invalidate the iteration.
        if (!ok) failed.push_back(id);
    }
    return failed;
}

// A failed controller is replaced and the change announced before the next failed id is removed,
// as if each announcement were a nested broadcast. An explicit stack stands in for that nesting,
// since its depth grows with the number of subscribers.
void Attachments::broadcastEvent(TerminalEvent event) {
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
        // A copy, not a reference: the push_back below can relocate the passes on the stack.
        const std::string id = pass.failed[pass.next++];
        // An id can appear in an outer and an inner pass, because it was still subscribed when the
        // announcement failed for it; the second erase is then a no-op.
        subscribers_.erase(id);
        // Only the loss of the current controller needs a replacement; failed observers are just
        // removed.
        if (controller_ != id) continue;
        generation_ = nextGeneration(generation_);
        // Promotion draws from subscribers not yet erased, which may include ids still waiting in
        // an outer pass; if the announcement fails for them, they land in the new pass as well.
        controller_ = promoteController();
        auto failed = deliverEvent({TerminalEvent::ControllerChanged{controller_, generation_}});
        stack.push_back({std::move(failed), 0});  // `pass` may dangle from here on
    }
}

// The highest controllerGeneration wins, and with >= a tie goes to whichever entry the
// unordered_map yields last. Example: A demoted with stamp 1 and observer C with 0 gives A.
std::optional<std::string> Attachments::promoteController() {
    Subscriber* best = nullptr;
    const std::string* bestId = nullptr;
    for (auto& [id, sub] : subscribers_) {
        if (!best || sub.controllerGeneration >= best->controllerGeneration) {
            best = &sub;
            bestId = &id;
        }
    }
    if (!best) return std::nullopt;
    best->role = Role::Controller;
    // The stamp becomes the generation the caller has just bumped, so this subscriber outranks the
    // others at the next promotion.
    best->controllerGeneration = generation_;
    return *bestId;
}

Result<void> Attachments::checkWrite(const std::optional<std::string>& attachmentId) const {
    if (!attachmentId) {
        // Once any controller exists, input without an id is refused.
        if (controller_) return fail("terminal input requires the active controller attachment");
        return {};
    }
    // A nullopt controller_ never equals an engaged id, so with no controller every named write
    // fails too.
    if (controller_ != attachmentId) return fail("attachment " + *attachmentId + " is not the terminal controller");
    return {};
}

Result<void> Attachments::inputStep(const std::string& attachmentId) {
    auto it = subscribers_.find(attachmentId);
    if (it == subscribers_.end()) return fail("attachment " + attachmentId + " is not subscribed");
    // Already the controller: no generation bump and no announcement.
    if (controller_ == attachmentId) return {};
    if (controller_) {
        if (auto old = subscribers_.find(*controller_); old != subscribers_.end()) old->second.role = Role::Observer;
    }
    generation_ = nextGeneration(generation_);
    controller_ = attachmentId;
    it->second.role = Role::Controller;
    it->second.controllerGeneration = generation_;
    // Goes to every subscriber, the new controller included; a failed delivery here can start a
    // promotion of its own.
    broadcastEvent({TerminalEvent::ControllerChanged{controller_, generation_}});
    return {};
}

Result<void> Attachments::checkClaim(const std::string& attachmentId, Role role, bool takeover) const {
    // Observers, an uncontrolled terminal, the current controller re-attaching and takeovers all
    // pass; only a second controller without takeover is refused.
    if (role != Role::Controller || !controller_ || *controller_ == attachmentId || takeover) return {};
    return fail("terminal already has controller " + *controller_);
}

Result<void> Attachments::claimControl(const std::string& attachmentId, Role role, bool takeover) {
    if (auto r = checkClaim(attachmentId, role, takeover); !r) return r;
    // The claimant may have no Subscriber entry yet; addSubscriber later stamps it with the
    // generation bumped here and announces the change.
    if (role != Role::Controller || controller_ == attachmentId) return {};
    if (controller_) {
        if (auto old = subscribers_.find(*controller_); old != subscribers_.end()) old->second.role = Role::Observer;
    }
    generation_ = nextGeneration(generation_);
    controller_ = attachmentId;
    return {};
}

AttachReply Attachments::addSubscriber(const std::string& attachmentId, Role role, ReplaySlice slice) {
    auto [tx, rx] = sync::channel<TerminalEvent>(kSubscriptionCapacity);
    const uint64_t serial = nextSerial_++;
    // Observers start at 0; a controller carries the current generation, which claimControl has
    // just set.
    Subscriber sub{std::move(tx), role == Role::Controller ? generation_ : 0, role, serial};
    subscribers_.insert_or_assign(attachmentId, std::move(sub));  // an older subscription's channel closes
    // Announced after insertion, so the new subscriber receives its own ControllerChanged.
    if (role == Role::Controller) broadcastEvent({TerminalEvent::ControllerChanged{attachmentId, generation_}});
    return AttachReply{std::move(rx), std::move(slice), generation_, serial};
}

void Attachments::detach(const std::string& attachmentId, uint64_t serial) {
    auto it = subscribers_.find(attachmentId);
    // A serial from a replaced subscription with the same id matches nothing here and is ignored.
    if (it == subscribers_.end() || it->second.serial != serial) return;
    // Moved out before the erase, so this sending end stays alive until the function returns,
    // after the announcement below.
    Subscriber gone = std::move(it->second);
    subscribers_.erase(it);
    if (controller_ != attachmentId) return;
    generation_ = nextGeneration(generation_);
    controller_ = promoteController();
    broadcastEvent({TerminalEvent::ControllerChanged{controller_, generation_}});
}

void Attachments::release() {
    controller_.reset();
    subscribers_.clear();
}

}  // namespace vantor::service
