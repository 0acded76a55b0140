// The daemon's side of the protocol: Response with its writer and readers, the client's reader of a
// subscription stream, and the debug form shown in errors about unexpected answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.h"
#include "protocol/json_fields.h"
#include "protocol/json_reader.h"
#include "protocol/json_writer.h"
#include "protocol/types.h"

namespace vantor::protocol {

struct Response {
    struct Owned {
        bool operator==(const Owned&) const = default;
    };
    struct Handoff {
        std::string ticket;
        uint64_t expiresAt = 0;  // wall-clock milliseconds since the Unix epoch
        bool operator==(const Handoff&) const = default;
    };
    struct Pong {
        std::string instanceId;
        uint32_t pid = 0;
        uint32_t protocol = 0;
        bool operator==(const Pong&) const = default;
    };
    struct Created {
        TerminalInfo terminal;
        bool operator==(const Created&) const = default;
    };
    struct Terminals {
        std::vector<TerminalInfo> terminals;
        bool operator==(const Terminals&) const = default;
    };
    struct Ok {
        bool operator==(const Ok&) const = default;
    };
    struct Snapshot {
        TerminalInfo terminal;
        std::string text;
        std::string checkpointBase64;
        uint16_t cursorX = 0;
        uint16_t cursorY = 0;
        bool operator==(const Snapshot&) const = default;
    };
    struct Rows {
        TerminalInfo terminal;
        std::vector<std::string> lines;
        uint16_t cursorX = 0;
        uint16_t cursorY = 0;
        bool operator==(const Rows&) const = default;
    };
    struct Replay {
        uint64_t requestedOffset = 0;
        uint64_t availableOffset = 0;
        uint64_t endOffset = 0;
        bool truncated = false;
        std::string dataBase64;
        bool operator==(const Replay&) const = default;
    };
    struct Attached {
        TerminalInfo terminal;
        Role role = Role::Controller;
        uint64_t generation = 0;
        uint64_t requestedOffset = 0;
        uint64_t availableOffset = 0;
        uint64_t endOffset = 0;
        bool truncated = false;
        std::string replayBase64;
        bool operator==(const Attached&) const = default;
    };
    struct Resized {
        uint16_t cols = 0;
        uint16_t rows = 0;
        uint64_t generation = 0;
        std::string checkpointBase64;
        bool operator==(const Resized&) const = default;
    };
    struct Exited {
        std::optional<uint32_t> exitCode;
        uint64_t finalOffset = 0;
        bool operator==(const Exited&) const = default;
    };
    struct ControllerChanged {
        std::optional<std::string> attachmentId;
        uint64_t generation = 0;
        bool operator==(const ControllerChanged&) const = default;
    };
    struct TitleChanged {
        std::string title;
        bool operator==(const TitleChanged&) const = default;
    };
    struct ForegroundProcessChanged {
        std::optional<std::string> process;
        bool operator==(const ForegroundProcessChanged&) const = default;
    };
    struct Error {
        std::string message;
        bool operator==(const Error&) const = default;
    };

    // Variant index = wire index (0 "owned" ... 15 "error").
    std::variant<Owned, Handoff, Pong, Created, Terminals, Ok, Snapshot, Rows, Replay, Attached, Resized, Exited,
                 ControllerChanged, TitleChanged, ForegroundProcessChanged, Error>
        value;

    std::string_view type() const;
    bool operator==(const Response&) const = default;
};

// Wire names of the sixteen variants, in index order.
extern const std::string_view kResponseTypes[16];

// One item of a subscription stream on the client side.
struct StreamEvent {
    struct Output {
        std::vector<uint8_t> data;
        uint64_t startOffset = 0;
        uint64_t endOffset = 0;
        bool operator==(const Output&) const = default;
    };
    std::variant<Output, Response> value;
    bool operator==(const StreamEvent&) const = default;
};

// Writers.
Result<> serializeResponse(JsonWriter& w, const Response& response);
Result<std::string> serializeResponseText(const Response& response);
// Serialises the response and writes it as one frame; nothing is sent when serialising fails.
Result<> sendResponse(int fd, const Response& response);

// Readers. Failures met while the tag is read carry a position; those of the fields do not.
JsonResult<size_t> visitResponseType(TextReader& r);
JsonResult<Response> deserializeResponse(std::string_view payload);
// Its two halves: the quick reader, which gives a value only for frames in our own writer's shape
// (tag first, known keys, no escapes) and nothing otherwise, and the full reader, which reads
// everything else and words every failure. What the quick one reads, the full one reads alike.
std::optional<Response> deserializeResponseQuick(std::string_view payload);
JsonResult<Response> deserializeResponseFull(std::string_view payload);
// One frame holding a Response; parse failures under "invalid protocol JSON".
Result<Response> readResponse(int fd);
// One frame of a subscription stream: an output frame or a Response.
Result<StreamEvent> readEventFrame(int fd);
// The same for a payload already read.
Result<StreamEvent> decodeEventFrame(std::vector<uint8_t> payload);

// One-line debug form, e.g. "Exited { exit_code: Some(0), final_offset: 42 }".
std::string debugResponse(const Response& response);

}  // namespace vantor::protocol
