// Terminal creation: a child on a new pseudo-terminal, its four threads (actor, PTY writer, PTY
// reader, child waiter) and the handle the registry keeps.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "error.h"
#include "protocol/types.h"
#include "service/pty.h"
#include "service/types.h"
#include "sync/poison.h"
#include "sync/thread.h"

namespace vantor::service {

// How long TerminalHandle::shutdown waits for the terminal's threads; a child that outlives its
// SIGHUP is left to its waiter, which runs on detached. Below the daemon's 5 s stop watchdog.
inline constexpr std::chrono::milliseconds kShutdownWait{3000};
// How long a child gets to end after its SIGHUP before it and its process group are killed.
inline constexpr std::chrono::milliseconds kHangUpGrace{1000};

class TerminalHandle {
public:
    TerminalHandle(sync::Sender<TerminalCommand> commands, std::shared_ptr<SharedInfo> info, ChildSignaller signaller,
                   std::vector<sync::JoinHandle> threads, std::shared_ptr<PtyCancel> cancel);

    // A copy of the shared description; a poisoned lock is read all the same.
    TerminalInfo info() const;
    // Hangs the child up, stops the actor and waits (bounded) for the four threads.
    Result<void> shutdown();

    const sync::Sender<TerminalCommand>& commands() const { return commands_; }

private:
    sync::Sender<TerminalCommand> commands_;
    std::shared_ptr<SharedInfo> info_;
    mutable sync::PoisonMutex<ChildSignaller> signaller_;
    sync::PoisonMutex<std::optional<std::vector<sync::JoinHandle>>> threads_;
    std::shared_ptr<PtyCancel> cancel_;
};

// The PTY reader's body: Output commands of at most kPtyReadBytes, then Eof or ReadFailed.
void ptyReaderThread(sync::Sender<TerminalCommand> commands, PtyReader reader);

Result<std::shared_ptr<TerminalHandle>> spawnTerminal(uint64_t id, protocol::CreateRequest request,
                                                       uint64_t historyLimit);

}  // namespace vantor::service
