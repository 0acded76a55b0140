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

inline constexpr size_t COMMAND_CHANNEL_CAPACITY = 128;
inline constexpr size_t WRITER_CHANNEL_CAPACITY = 128;
inline constexpr size_t SUBSCRIPTION_CAPACITY = 1024;
inline constexpr size_t PTY_READ_BYTES = 8192;
inline constexpr size_t OUTPUT_BATCH_BYTES = 8192;
inline constexpr std::chrono::milliseconds OUTPUT_BATCH_WINDOW{1};
inline constexpr uint64_t HISTORY_INITIAL_CAPACITY = 65536;

// The terminal's description, written by its actor and read by everyone else.
using SharedInfo = sync::PoisonRwLock<TerminalInfo>;

// The child's exit code, or the text of the error that waiting for it gave.
struct ChildExit {
    std::variant<uint32_t, std::string> value;
};

struct ReplaySlice {
    Bytes data;
    uint64_t requested_offset = 0;
    uint64_t available_offset = 0;
    uint64_t end_offset = 0;
    bool truncated = false;
};

struct TerminalSnapshot {
    TerminalInfo info;
    std::string text;
    Bytes checkpoint;
    uint16_t cursor_x = 0;
    uint16_t cursor_y = 0;
};

struct TerminalRows {
    TerminalInfo info;
    std::vector<std::string> lines;
    uint16_t cursor_x = 0;
    uint16_t cursor_y = 0;
};

struct TerminalEvent {
    struct Output {
        uint64_t start_offset;
        uint64_t end_offset;
        Bytes data;
    };
    struct Resized {
        uint16_t cols;
        uint16_t rows;
        uint64_t generation;
        Bytes checkpoint;
    };
    struct Exited {
        std::optional<uint32_t> exit_code;
        uint64_t final_offset;
    };
    struct ControllerChanged {
        std::optional<std::string> attachment_id;
        uint64_t generation;
    };
    struct TitleChanged {
        std::string title;
    };
    struct ForegroundProcessChanged {
        std::optional<std::string> process;
    };

    std::variant<Output, Resized, Exited, ControllerChanged, TitleChanged, ForegroundProcessChanged> value;

    TerminalEvent clone() const { return *this; }
};

struct AttachReply {
    sync::Receiver<TerminalEvent> events;
    ReplaySlice replay;
    uint64_t generation = 0;
    // Tells this subscription from a later one under the same attachment id; its Detach carries it.
    uint64_t serial = 0;
};

template <class T>
using Reply = sync::ReplySender<Result<T>>;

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
        std::optional<std::string> attachment_id;
        Bytes data;
        Reply<void> reply;
    };
    struct Resize {
        std::optional<std::string> attachment_id;
        uint16_t cols;
        uint16_t rows;
        Reply<void> reply;
    };
    struct Input {
        std::string attachment_id;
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
        std::string attachment_id;
        uint64_t offset;
        Role role;
        bool takeover;
        Reply<AttachReply> reply;
    };
    struct Detach {
        std::string attachment_id;
        uint64_t serial = 0;  // the subscription's serial from its AttachReply
    };
    struct Shutdown {};

    // The order is the variant index.
    std::variant<Output, Eof, ReadFailed, WriteFailed, ChildExited, RefreshInfo, Write, Resize, Input, Snapshot,
                 ReadRows, Replay, Attach, Detach, Shutdown>
        value;
};

}  // namespace vantor::service
