// The values that travel between a terminal's threads and its actor: commands, events, replies.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "error.h"
#include "protocol/types.h"
#include "sync/channel.h"
#include "sync/oneshot.h"
#include "sync/poison.h"

namespace vantor::service {

using Bytes = std::vector<uint8_t>;
using protocol::Role;
using protocol::TerminalInfo;
using protocol::TerminalLifecycle;

// When passed to sync::channel, these capacities set how many values can queue before send blocks
// and trySend returns Full. channel asserts that a capacity is above zero.
inline constexpr size_t kCommandChannelCapacity = 128;
inline constexpr size_t kWriterChannelCapacity = 128;
inline constexpr size_t kSubscriptionCapacity = 1024;
inline constexpr size_t kPtyReadBytes = 8192;
inline constexpr size_t kOutputBatchBytes = 8192;
inline constexpr std::chrono::milliseconds kOutputBatchWindow{1};
inline constexpr uint64_t kHistoryInitialCapacity = 65536;

// The terminal's description, written by its actor and read by everyone else.
using SharedInfo = sync::PoisonRwLock<TerminalInfo>;

// The child's exit code, or the text of the error that waiting for it gave.
struct ChildExit {
    std::variant<uint32_t, std::string> value;
};

// All offsets default to zero and truncated to false, so a default-constructed slice is an empty
// read at offset zero.
struct ReplaySlice {
    Bytes data;
    uint64_t requestedOffset = 0;
    uint64_t availableOffset = 0;
    uint64_t endOffset = 0;
    bool truncated = false;
};

struct TerminalSnapshot {
    TerminalInfo info;
    std::string text;
    Bytes checkpoint;
    uint16_t cursorX = 0;
    uint16_t cursorY = 0;
};

struct TerminalRows {
    TerminalInfo info;
    std::vector<std::string> lines;
    uint16_t cursorX = 0;
    uint16_t cursorY = 0;
};

// Every alternative holds plain values, so copying a TerminalEvent also copies the byte buffers
// and strings inside it.
struct TerminalEvent {
    struct Output {
        uint64_t startOffset;
        uint64_t endOffset;
        Bytes data;
    };
    struct Resized {
        uint16_t cols;
        uint16_t rows;
        uint64_t generation;
        Bytes checkpoint;
    };
    struct Exited {
        std::optional<uint32_t> exitCode;
        uint64_t finalOffset;
    };
    struct ControllerChanged {
        std::optional<std::string> attachmentId;
        uint64_t generation;
    };
    struct TitleChanged {
        std::string title;
    };
    struct ForegroundProcessChanged {
        std::optional<std::string> process;
    };

    std::variant<Output, Resized, Exited, ControllerChanged, TitleChanged, ForegroundProcessChanged> value;

    // Returns a full copy by value. For Output and Resized this duplicates the byte vector, so the
    // cost grows with the size of the data.
    TerminalEvent clone() const { return *this; }
};

// Move-only, because Receiver deletes copying. Destroying the events receiver closes its channel:
// queued events are dropped and later sends to it fail.
struct AttachReply {
    sync::Receiver<TerminalEvent> events;
    ReplaySlice replay;
    uint64_t generation = 0;
    // Tells this subscription from a later one under the same attachment id; its Detach carries it.
    uint64_t serial = 0;
};

// ReplySender is move-only and sends at most once. If a command that holds one is destroyed
// without replying, its destructor wakes the waiting ReplyReceiver with an empty result.
template <class T>
using Reply = sync::ReplySender<Result<T>>;

// ReplySender is move-only, so every alternative that carries a Reply is move-only, and so is
// TerminalCommand. Output, Eof, ReadFailed, WriteFailed, ChildExited, Detach and Shutdown carry no
// Reply, so whoever sends them gets no answer back.
struct TerminalCommand {
    struct Output {
        Bytes data;
    };
    struct Eof {};
    struct ReadFailed {
        std::string message;
    };
    struct WriteFailed {
        std::string message;
    };
    struct ChildExited {
        ChildExit exit;
    };
    struct RefreshInfo {
        Reply<void> reply;
    };
    struct Write {
        std::optional<std::string> attachmentId;
        Bytes data;
        Reply<void> reply;
    };
    struct Resize {
        std::optional<std::string> attachmentId;
        uint16_t cols;
        uint16_t rows;
        Reply<void> reply;
    };
    struct Input {
        std::string attachmentId;
        std::optional<Bytes> data;
        uint16_t cols;
        uint16_t rows;
        Reply<void> reply;
    };
    struct Snapshot {
        Reply<TerminalSnapshot> reply;
    };
    struct ReadRows {
        std::optional<uint16_t> rows;
        Reply<TerminalRows> reply;
    };
    struct Replay {
        uint64_t offset;
        Reply<ReplaySlice> reply;
    };
    struct Attach {
        std::string attachmentId;
        uint64_t offset;
        Role role;
        bool takeover;
        Reply<AttachReply> reply;
    };
    struct Detach {
        std::string attachmentId;
        uint64_t serial = 0;  // the subscription's serial from its AttachReply
    };
    struct Shutdown {};

    // The order is the variant index.
    std::variant<Output, Eof, ReadFailed, WriteFailed, ChildExited, RefreshInfo, Write, Resize, Input, Snapshot,
                 ReadRows, Replay, Attach, Detach, Shutdown>
        value;
};

}  // namespace vantor::service
