// The terminal actor: the one thread that owns a terminal's emulator, history, subscribers and PTY
// master, driven only by TerminalCommands.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <variant>

#include "error.h"
#include "ghostty/effects.h"
#include "service/pty.h"
#include "service/types.h"

namespace vantor::service {

struct ActorInputs {
    sync::Sender<Bytes> writer;
    sync::ReplySender<std::monostate> started;
    sync::Receiver<TerminalCommand> commands;
    PtyMaster master;
    std::shared_ptr<SharedInfo> info;
    uint64_t historyLimit = 0;
    uint64_t id = 0;
    uint16_t cols = 0;
    uint16_t rows = 0;
};

// Ok after Shutdown or once every command sender is gone; an error when the emulator cannot be
// created or the write-back after an output batch fails.
Result<void> runTerminalActor(ActorInputs inputs);

Error writerStoppedError();

// Sends the emulator's queued answers to the PTY writer, oldest first.
Result<void> sendToWriter(ghostty::EffectsState& effects, sync::Sender<Bytes>& writer);

}  // namespace vantor::service
