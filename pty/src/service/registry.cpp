/*
 * Keeps live terminals in a map from id to handle behind a poisoning mutex and forwards each
 * per-terminal call to that terminal's actor. A creation first reserves an id by storing a null
 * handle, spawns the terminal without holding the lock, then fills the slot only if it is still
 * there and still null. Per-terminal calls copy the actor's command sender out of the handle, send
 * a command that carries a one-shot reply channel, and block for the answer without holding the
 * map lock. Terminate and shutdownAll take handles out of the map first and stop them afterwards,
 * shutdownAll on one thread per terminal.
 */
#include "service/registry.h"

#include <sys/random.h>

#include <cerrno>

#include "service/unicode_space.h"
#include "sync/thread.h"

namespace vantor::service {

namespace {

// Gives messages such as "terminal 7 not found", which the tests compare word for word.
Error notFound(uint64_t id) { return Error("terminal " + std::to_string(id) + " not found"); }

// Fills the eight bytes of v from getrandom, keeping what short reads return; any call that yields
// nothing, as on EINTR, is simply tried again.
uint64_t randomU64() {
    uint64_t v = 0;
    auto* p = reinterpret_cast<uint8_t*>(&v);
    size_t got = 0;
    while (got < sizeof v) {
        ssize_t n = ::getrandom(p + got, sizeof v - got, 0);
        if (n > 0) got += static_cast<size_t>(n);
    }
    return v;
}

Result<void> checkSize(uint16_t cols, uint16_t rows) {
    // A zero in either dimension is refused, whatever the other one is.
    if (cols == 0 || rows == 0) return fail("terminal dimensions must be positive");
    return {};
}

Result<void> checkInput(const Bytes& data) {
    // The limit is inclusive: exactly kMaxInputBytes bytes pass. The message spells out that
    // value.
    if (data.size() > kMaxInputBytes) return fail("input exceeds 1048576 byte limit");
    return {};
}

}  // namespace

// Takes the event stream, the replay, the generation and the serial out of the actor's attach
// reply, so the guard owns the subscription.
AttachmentGuard::AttachmentGuard(sync::Sender<TerminalCommand> commands, AttachReply reply, TerminalInfo info,
                                 std::string attachmentId, Role role)
    : commands_(std::move(commands)),
      events_(std::move(reply.events)),
      replay_(std::move(reply.replay)),
      generation_(reply.generation),
      serial_(reply.serial),
      info_(std::move(info)),
      attachmentId_(std::move(attachmentId)),
      role_(role) {}

AttachmentGuard::~AttachmentGuard() {
    if (!commands_) return;  // moved from
    // The receiver goes first: an actor blocked delivering to this controller stream is freed by
    // it, where it would otherwise never take the Detach from a full command channel.
    events_.reset();
    // The serial lets the actor tell this subscription apart from a newer one that reuses the same
    // attachment id, so only this one is removed.
    commands_.send({TerminalCommand::Detach{attachmentId_, serial_}});
}

TerminalRegistry::TerminalRegistry(uint64_t historyLimit, std::function<uint64_t()> drawId)
    : terminals_("terminal registry"), historyLimit_(historyLimit), drawId_(std::move(drawId)) {
    // Without a caller-supplied draw, ids come from getrandom.
    if (!drawId_) drawId_ = randomU64;
}

TerminalRegistry::~TerminalRegistry() { shutdownAll(); }

// The id is taken under the lock before the spawn, so that two creations can never share one.
Result<uint64_t> TerminalRegistry::reserveId() {
    for (;;) {
        // The mask keeps ids below 2^53. A draw of 0x20000000000000 masks to 0, and 0 is never
        // handed out, so it is drawn again.
        uint64_t id = drawId_() & kTerminalIdMask;
        if (id == 0) continue;
        auto map = terminals_.lock();
        if (!map) return std::unexpected(map.error());
        // emplace fails when the id is live or already reserved, and the loop then draws again.
        // The lock is released at the end of each turn.
        if ((**map).emplace(id, nullptr).second) return id;
    }
}

Result<TerminalInfo> TerminalRegistry::createTerminal(protocol::CreateRequest request) {
    // The size is checked before the program, so a request that fails both checks reports the
    // size.
    if (auto r = checkSize(request.cols, request.rows); !r) return std::unexpected(r.error());
    // A program that is only spaces, as trimUnicodeSpace judges it, is refused before any id is
    // reserved.
    if (trimUnicodeSpace(request.program).empty()) return fail("terminal program cannot be empty");
    auto id = reserveId();
    if (!id) return std::unexpected(id.error());
    // The spawn runs without the lock; the reservation alone keeps its id from being reused.
    auto handle = spawnTerminal(*id, std::move(request), historyLimit_);
    auto map = terminals_.lock();
    if (!handle) {
        // A failed spawn gives its id back, unless the lock is poisoned.
        if (map) (**map).erase(*id);
        return std::unexpected(handle.error());
    }
    TerminalInfo info = (*handle)->info();
    // A poisoned lock or a shutdownAll that took the reservation: the new terminal must not live on
    // out of reach.
    Error refused("terminal registry is shutting down");
    if (!map) {
        refused = map.error();
    } else if (auto slot = (**map).find(*id); slot != (**map).end() && slot->second == nullptr) {
        slot->second = *handle;
        return info;
    }
    // The lock is released before stopping the terminal, so other registry calls are not held up
    // while it stops.
    if (map) map->unlock();
    (void)(*handle)->shutdown();
    return std::unexpected(std::move(refused));
}

Result<std::shared_ptr<TerminalHandle>> TerminalRegistry::get(uint64_t id) {
    auto map = terminals_.lock();
    if (!map) return std::unexpected(map.error());
    auto it = (**map).find(id);
    // A reservation, which has a null handle, counts as not found, just like an unknown id.
    if (it == (**map).end() || !it->second) return std::unexpected(notFound(id));
    return it->second;
}

template <class T, class Make>
Result<T> TerminalRegistry::call(uint64_t id, Make make) {
    auto handle = get(id);
    if (!handle) return std::unexpected(handle.error());
    auto [tx, rx] = sync::oneshot<Result<T>>();
    auto commands = (*handle)->commands();
    handle->reset();
    // The send fails once the actor's receiving end is gone.
    if (!commands.send(make(std::move(tx)))) return fail("terminal actor stopped");
    // The receive fails when the actor drops the reply sender without answering.
    auto answer = rx.recv();
    if (!answer) return fail("terminal actor dropped response");
    // The actor's own success or error is passed through unchanged.
    return std::move(*answer);
}

Result<std::vector<TerminalInfo>> TerminalRegistry::listTerminals() {
    // Handles are copied out under the lock, so each actor is asked for fresh info without the map
    // lock held.
    std::vector<std::shared_ptr<TerminalHandle>> handles;
    {
        auto map = terminals_.lock();
        if (!map) return std::unexpected(map.error());
        for (const auto& [id, h] : **map)
            if (h) handles.push_back(h);
    }
    std::vector<TerminalInfo> list;
    list.reserve(handles.size());
    for (const auto& h : handles) {
        auto [tx, rx] = sync::oneshot<Result<void>>();
        auto commands = h->commands();
        // The actor refreshes the info the handle reports, so the h->info() read after the answer
        // is current, for example its foreground process.
        if (!commands.send({TerminalCommand::RefreshInfo{std::move(tx)}})) return fail("terminal actor stopped");
        auto answer = rx.recv();
        if (!answer) return fail("terminal actor dropped response");
        // The first failing terminal fails the whole listing.
        if (!*answer) return std::unexpected(answer->error());
        list.push_back(h->info());
    }
    // The map keeps no order, so the list is sorted by id; ids are unique, so the order is total.
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return list;
}

Result<void> TerminalRegistry::write(uint64_t id, std::optional<std::string> attachmentId, Bytes data) {
    // The size check comes before the lookup, so an oversized write to an unknown id reports the
    // size.
    if (auto r = checkInput(data); !r) return r;
    // The lambda captures by reference; call runs it before returning, so the captured arguments
    // are still alive.
    return call<void>(id, [&](Reply<void> reply) {
        return TerminalCommand{TerminalCommand::Write{std::move(attachmentId), std::move(data), std::move(reply)}};
    });
}

Result<void> TerminalRegistry::resize(uint64_t id, std::optional<std::string> attachmentId, uint16_t cols,
                                      uint16_t rows) {
    if (auto r = checkSize(cols, rows); !r) return r;
    return call<void>(id, [&](Reply<void> reply) {
        return TerminalCommand{TerminalCommand::Resize{std::move(attachmentId), cols, rows, std::move(reply)}};
    });
}

Result<void> TerminalRegistry::control(uint64_t id, std::string attachmentId, uint16_t cols, uint16_t rows) {
    if (auto r = checkSize(cols, rows); !r) return r;
    return call<void>(id, [&](Reply<void> reply) {
        // An Input without data only reports the attachment's size to the actor.
        return TerminalCommand{
            TerminalCommand::Input{std::move(attachmentId), std::nullopt, cols, rows, std::move(reply)}};
    });
}

Result<void> TerminalRegistry::input(uint64_t id, std::string attachmentId, uint16_t cols, uint16_t rows,
                                     Bytes data) {
    // Checks run size first, then data, then the lookup inside call; the tests depend on this
    // order.
    if (auto r = checkSize(cols, rows); !r) return r;
    if (auto r = checkInput(data); !r) return r;
    return call<void>(id, [&](Reply<void> reply) {
        return TerminalCommand{
            TerminalCommand::Input{std::move(attachmentId), std::move(data), cols, rows, std::move(reply)}};
    });
}

Result<TerminalSnapshot> TerminalRegistry::snapshot(uint64_t id) {
    return call<TerminalSnapshot>(
        id, [](Reply<TerminalSnapshot> reply) { return TerminalCommand{TerminalCommand::Snapshot{std::move(reply)}}; });
}

Result<TerminalRows> TerminalRegistry::readRows(uint64_t id, std::optional<uint16_t> rows) {
    return call<TerminalRows>(id, [&](Reply<TerminalRows> reply) {
        return TerminalCommand{TerminalCommand::ReadRows{rows, std::move(reply)}};
    });
}

Result<ReplaySlice> TerminalRegistry::replay(uint64_t id, uint64_t offset) {
    return call<ReplaySlice>(id, [&](Reply<ReplaySlice> reply) {
        return TerminalCommand{TerminalCommand::Replay{offset, std::move(reply)}};
    });
}

Result<AttachmentGuard> TerminalRegistry::attach(uint64_t id, uint64_t offset, std::string attachmentId, Role role,
                                                 bool takeover) {
    // Unlike call, the handle is kept, so the terminal's info can be read once the attach has been
    // answered.
    auto handle = get(id);
    if (!handle) return std::unexpected(handle.error());
    auto [tx, rx] = sync::oneshot<Result<AttachReply>>();
    auto commands = (*handle)->commands();
    // attachmentId is copied into the command because it is moved into the guard afterwards.
    if (!commands.send({TerminalCommand::Attach{attachmentId, offset, role, takeover, std::move(tx)}}))
        return fail("terminal actor stopped");
    auto answer = rx.recv();
    if (!answer) return fail("terminal actor dropped attach response");
    if (!*answer) return std::unexpected(answer->error());
    // The command sender moves into the guard, so the guard can still send its Detach after the
    // terminal has left the map.
    return AttachmentGuard(std::move(commands), std::move(**answer), (*handle)->info(), std::move(attachmentId), role);
}

Result<void> TerminalRegistry::terminate(uint64_t id) {
    std::shared_ptr<TerminalHandle> handle;
    {
        auto map = terminals_.lock();
        if (!map) return std::unexpected(map.error());
        auto it = (**map).find(id);
        if (it == (**map).end() || !it->second) return std::unexpected(notFound(id));
        // The handle is moved out and its entry erased under the lock, so a second terminate of
        // the same id reports not found.
        handle = std::move(it->second);
        (**map).erase(it);
    }
    // The stop runs after the lock is released.
    return handle->shutdown();
}

void TerminalRegistry::shutdownAll() {
    std::vector<std::shared_ptr<TerminalHandle>> handles;
    {
        auto map = terminals_.lock();
        // A poisoned lock ends shutdownAll with nothing stopped.
        if (!map) return;
        for (auto& [id, h] : **map)
            if (h) handles.push_back(std::move(h));
        (**map).clear();  // reservations too: their creations then stop what they started
    }
    std::vector<sync::JoinHandle> threads;
    for (auto& h : handles) {
        // Each terminal stops on its own thread, so the total time is close to that of the slowest
        // stop rather than the sum of all of them.
        auto t = sync::spawnNamed("vantor-pty-stop", [h]() { (void)h->shutdown(); });
        if (t)
            threads.push_back(std::move(*t));
        else
            (void)h->shutdown();  // no thread to be had: stop this one here
    }
    for (auto& t : threads) t.join();
}

}  // namespace vantor::service
