// The daemon's table of live terminals and the one door to them: checks requests, picks ids,
// creates terminals and forwards every per-terminal call to the terminal's actor.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "error.h"
#include "protocol/types.h"
#include "service/terminal.h"
#include "service/types.h"
#include "sync/poison.h"

namespace vantor::service {

inline constexpr uint64_t kTerminalIdMask = 0x1fffffffffffff;  // ids stay below 2^53
inline constexpr size_t kMaxInputBytes = 1048576;
inline constexpr uint64_t kHistoryLimit = 2097152;

// One subscription, held by the connection that streams it. Dropping it tells the actor the
// attachment is gone; the guard keeps its own command sender, so that works after a terminate too.
class AttachmentGuard {
public:
    AttachmentGuard(sync::Sender<TerminalCommand> commands, AttachReply reply, TerminalInfo info,
                    std::string attachmentId, Role role);
    AttachmentGuard(AttachmentGuard&&) noexcept = default;
    AttachmentGuard& operator=(AttachmentGuard&&) = delete;
    AttachmentGuard(const AttachmentGuard&) = delete;
    ~AttachmentGuard();

    sync::Receiver<TerminalEvent>& events() { return events_; }
    const ReplaySlice& replay() const { return replay_; }
    uint64_t generation() const { return generation_; }
    const TerminalInfo& info() const { return info_; }
    const std::string& attachmentId() const { return attachmentId_; }
    Role role() const { return role_; }

private:
    sync::Sender<TerminalCommand> commands_;
    sync::Receiver<TerminalEvent> events_;
    ReplaySlice replay_;
    uint64_t generation_ = 0;
    uint64_t serial_ = 0;
    TerminalInfo info_;
    std::string attachmentId_;
    Role role_ = Role::Observer;
};

class TerminalRegistry {
public:
    // `drawId` gives raw random numbers for terminal ids; tests pass their own.
    explicit TerminalRegistry(uint64_t historyLimit = kHistoryLimit, std::function<uint64_t()> drawId = {});
    TerminalRegistry(const TerminalRegistry&) = delete;
    TerminalRegistry& operator=(const TerminalRegistry&) = delete;
    ~TerminalRegistry();  // shuts every terminal down

    Result<TerminalInfo> createTerminal(protocol::CreateRequest request);
    Result<std::vector<TerminalInfo>> listTerminals();
    Result<void> write(uint64_t id, std::optional<std::string> attachmentId, Bytes data);
    Result<void> resize(uint64_t id, std::optional<std::string> attachmentId, uint16_t cols, uint16_t rows);
    Result<void> control(uint64_t id, std::string attachmentId, uint16_t cols, uint16_t rows);
    Result<void> input(uint64_t id, std::string attachmentId, uint16_t cols, uint16_t rows, Bytes data);
    Result<TerminalSnapshot> snapshot(uint64_t id);
    Result<TerminalRows> readRows(uint64_t id, std::optional<uint16_t> rows);
    Result<ReplaySlice> replay(uint64_t id, uint64_t offset);
    Result<AttachmentGuard> attach(uint64_t id, uint64_t offset, std::string attachmentId, Role role, bool takeover);
    Result<void> terminate(uint64_t id);
    Result<std::shared_ptr<TerminalHandle>> get(uint64_t id);
    // Stops every terminal, all at once, and returns when the last has stopped.
    void shutdownAll();

private:
    // An id reserved for a creation in progress maps to no handle yet.
    using Map = std::unordered_map<uint64_t, std::shared_ptr<TerminalHandle>>;

    template <class T, class Make>
    Result<T> call(uint64_t id, Make make);
    Result<uint64_t> reserveId();

    sync::PoisonMutex<Map> terminals_;
    uint64_t historyLimit_;
    std::function<uint64_t()> drawId_;
};

}  // namespace vantor::service
