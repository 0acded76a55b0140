// The client's side of the protocol: Envelope (the daemon's token and one Request) with its writer
// and the daemon's reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "error.h"
#include "protocol/json_fields.h"
#include "protocol/json_reader.h"
#include "protocol/json_writer.h"
#include "protocol/types.h"

namespace vantor::protocol {

struct Request {
    struct Ping {
        bool operator==(const Ping&) const = default;
    };
    struct Own {
        std::string instanceId;
        std::optional<std::string> ticket;
        bool operator==(const Own&) const = default;
    };
    struct PrepareHandoff {
        bool operator==(const PrepareHandoff&) const = default;
    };
    using Create = CreateRequest;
    struct List {
        bool operator==(const List&) const = default;
    };
    struct Write {
        uint64_t id = 0;
        std::optional<std::string> attachmentId;
        std::string dataBase64;  // kept as sent; decoded where the request is carried out
        bool operator==(const Write&) const = default;
    };
    struct Resize {
        uint64_t id = 0;
        std::optional<std::string> attachmentId;
        uint16_t cols = 0;
        uint16_t rows = 0;
        bool operator==(const Resize&) const = default;
    };
    struct Control {
        uint64_t id = 0;
        std::string attachmentId;
        uint16_t cols = 0;
        uint16_t rows = 0;
        bool operator==(const Control&) const = default;
    };
    struct Input {
        uint64_t id = 0;
        std::string attachmentId;
        uint16_t cols = 0;
        uint16_t rows = 0;
        std::string dataBase64;
        bool operator==(const Input&) const = default;
    };
    struct Snapshot {
        uint64_t id = 0;
        bool operator==(const Snapshot&) const = default;
    };
    struct ReadRows {
        uint64_t id = 0;
        std::optional<uint16_t> rows;  // none: as many as the screen has
        bool operator==(const ReadRows&) const = default;
    };
    struct Replay {
        uint64_t id = 0;
        uint64_t offset = 0;
        bool operator==(const Replay&) const = default;
    };
    struct Subscribe {
        uint64_t id = 0;
        uint64_t offset = 0;
        std::string attachmentId;
        Role role = Role::Controller;
        bool takeover = false;
        bool operator==(const Subscribe&) const = default;
    };
    struct Terminate {
        uint64_t id = 0;
        bool operator==(const Terminate&) const = default;
    };
    struct Shutdown {
        bool operator==(const Shutdown&) const = default;
    };

    // Variant index = wire index (0 "ping" ... 14 "shutdown").
    std::variant<Ping, Own, PrepareHandoff, Create, List, Write, Resize, Control, Input, Snapshot, ReadRows,
                 Replay, Subscribe, Terminate, Shutdown>
        value;

    std::string_view op() const;
    bool operator==(const Request&) const = default;
};

struct Envelope {
    std::string token;
    Request request;
    bool operator==(const Envelope&) const = default;
};

// Wire names of the fifteen operations, in index order.
extern const std::string_view kRequestOps[15];

// Writers: the compact JSON of the writing conventions.
Result<> serializeRequest(JsonWriter& w, const Request& request);
Result<std::string> serializeEnvelope(const Envelope& envelope);
// Serialises the envelope and writes it as one frame; nothing is sent when serialising fails.
Result<> sendEnvelope(int fd, const Envelope& envelope);

// Readers.
JsonResult<size_t> visitRequestOp(TextReader& r);
JsonResult<Request> deserializeRequest(TextReader& r);
JsonResult<Envelope> deserializeEnvelope(std::string_view payload);
// Reads one frame and parses it as an Envelope; parse failures under "invalid protocol JSON".
Result<Envelope> readEnvelope(int fd);

// The variant readers, each from the remainder of its request.
JsonResult<Request::Own> deserializeOwnRequest(RecordInput rest);
JsonResult<Request::Create> deserializeCreateRequest(RecordInput rest);
JsonResult<Request::Write> deserializeWriteRequest(RecordInput rest);
JsonResult<Request::Resize> deserializeResizeRequest(RecordInput rest);
JsonResult<Request::Control> deserializeControlRequest(RecordInput rest);
JsonResult<Request::Input> deserializeInputRequest(RecordInput rest);
JsonResult<Request::Snapshot> deserializeSnapshotRequest(RecordInput rest);
JsonResult<Request::ReadRows> deserializeReadRowsRequest(RecordInput rest);
JsonResult<Request::Replay> deserializeReplayRequest(RecordInput rest);
JsonResult<Request::Subscribe> deserializeSubscribeRequest(RecordInput rest);
JsonResult<Request::Terminate> deserializeTerminateRequest(RecordInput rest);

}  // namespace vantor::protocol
