/*
 * Turns each Response into one JSON object tagged by "type", reads such text back, and formats
 * Responses in a debug style. Every path uses a variant's index as its wire index: kResponseTypes
 * maps the index to the tag, and readVariant maps a tag index to the fields to read. Reading tries
 * a quick reader first and falls back to the full reader, which sees every input the quick one
 * rejects and words the errors. Frames read from a subscription stream are either such JSON
 * Responses or binary output frames that start with a zero byte. The debug form is built from
 * DebugStruct per variant.
 */
#include "protocol/response.h"

#include "protocol/debug_text.h"
#include "protocol/frame.h"
#include "protocol/json_quick.h"
#include "protocol/overloaded.h"
#include "protocol/terminal_types.h"

namespace vantor::protocol {

// The order must match the alternatives of Response::value, because type() indexes this table by
// value.index() and both readers turn a matched name's position back into a variant index. For
// example, "exited" is at 11, which is Response::Exited.
const std::string_view kResponseTypes[16] = {
    "owned", "handoff", "pong",    "created", "terminals",          "ok",
    "snapshot", "rows", "replay",  "attached", "resized",           "exited",
    "controller_changed", "title_changed", "foreground_process_changed", "error"};

// Always in range, since the variant has exactly sixteen alternatives and the table has sixteen
// entries.
std::string_view Response::type() const { return kResponseTypes[value.index()]; }

namespace {

// Passes on the TerminalInfo writer's failure, for example a cwd that is not valid UTF-8, so that
// callers can stop before writing the rest.
Result<> putTerminal(JsonWriter& w, const TerminalInfo& info) {
    w.key("terminal");
    return serializeTerminalInfo(w, info);
}

// In each table, position k is the k handed to the field lambda in readVariant. Reordering a table
// without changing that lambda's switch would read values into the wrong fields.
constexpr std::string_view kHandoffKeys[] = {"ticket", "expires_at"};
constexpr std::string_view kPongKeys[] = {"instance_id", "pid", "protocol"};
constexpr std::string_view kCreatedKeys[] = {"terminal"};
constexpr std::string_view kTerminalsKeys[] = {"terminals"};
constexpr std::string_view kSnapshotKeys[] = {"terminal", "text", "checkpoint_base64", "cursor_x", "cursor_y"};
constexpr std::string_view kRowsKeys[] = {"terminal", "lines", "cursor_x", "cursor_y"};
constexpr std::string_view kReplayKeys[] = {"requested_offset", "available_offset", "end_offset", "truncated",
                                            "data_base64"};
constexpr std::string_view kAttachedKeys[] = {"terminal",   "role",      "generation",   "requested_offset",
                                              "available_offset", "end_offset", "truncated", "replay_base64"};
constexpr std::string_view kResizedKeys[] = {"cols", "rows", "generation", "checkpoint_base64"};
constexpr std::string_view kExitedKeys[] = {"exit_code", "final_offset"};
constexpr std::string_view kControllerKeys[] = {"attachment_id", "generation"};
constexpr std::string_view kTitleKeys[] = {"title"};
constexpr std::string_view kForegroundKeys[] = {"process"};
constexpr std::string_view kErrorKeys[] = {"message"};

// Lifts a specific record result into a Response, passing any read error through unchanged.
template <class T>
JsonResult<Response> wrap(JsonResult<T> r) {
    if (!r) return std::unexpected(r.error());
    return Response{std::move(*r)};
}

// The variant's fields from the tree (RecordInput) or from the quick reader (QuickReader&).
template <class Input>
JsonResult<Response> readVariant(size_t index, Input&& rest) {
    // Only indexes 0 and 5, the variants without fields, reach the default branch. Every index
    // that carries fields has its own case.
    switch (index) {
    case 1:
        return wrap(readVariantRecord<Response::Handoff>(
            rest, "struct variant Response::Handoff", kHandoffKeys, 0, [](auto& o, size_t k, auto& v) {
                // Key 0 reads ticket and any other key reads expiresAt.
                return k == 0 ? readField(v, o.ticket) : readField(v, o.expiresAt);
            }));
    case 2:
        return wrap(readVariantRecord<Response::Pong>(
            rest, "struct variant Response::Pong", kPongKeys, 0, [](auto& o, size_t k, auto& v) {
                // Key 0 reads instance_id, 1 reads pid, and 2 reads protocol. Each value is read
                // into its own field's type, so a pid above the u32 range fails.
                return k == 0 ? readField(v, o.instanceId) : readField(v, k == 1 ? o.pid : o.protocol);
            }));
    case 3:
        return wrap(readVariantRecord<Response::Created>(
            rest, "struct variant Response::Created", kCreatedKeys, 0,
            [](auto& o, size_t, auto& v) { return readField(v, o.terminal); }));
    case 4:
        return wrap(readVariantRecord<Response::Terminals>(
            rest, "struct variant Response::Terminals", kTerminalsKeys, 0,
            [](auto& o, size_t, auto& v) { return readField(v, o.terminals); }));
    case 6:
        return wrap(readVariantRecord<Response::Snapshot>(
            rest, "struct variant Response::Snapshot", kSnapshotKeys, 0,
            [](auto& o, size_t k, auto& v) -> JsonResult<void> {
                switch (k) {
                // The last key goes to the default branch, so cursor_y takes every k past 3.
                case 0: return readField(v, o.terminal);
                case 1: return readField(v, o.text);
                case 2: return readField(v, o.checkpointBase64);
                case 3: return readField(v, o.cursorX);
                default: return readField(v, o.cursorY);
                }
            }));
    case 7:
        return wrap(readVariantRecord<Response::Rows>(
            rest, "struct variant Response::Rows", kRowsKeys, 0, [](auto& o, size_t k, auto& v) -> JsonResult<void> {
                switch (k) {
                case 0: return readField(v, o.terminal);
                case 1: return readField(v, o.lines);
                case 2: return readField(v, o.cursorX);
                default: return readField(v, o.cursorY);
                }
            }));
    case 8:
        return wrap(readVariantRecord<Response::Replay>(
            rest, "struct variant Response::Replay", kReplayKeys, 0,
            [](auto& o, size_t k, auto& v) -> JsonResult<void> {
                switch (k) {
                // The cases follow kReplayKeys. The field named data_base64 here differs from
                // Attached's replay_base64, and a payload that uses the other name is reported as
                // missing the field.
                case 0: return readField(v, o.requestedOffset);
                case 1: return readField(v, o.availableOffset);
                case 2: return readField(v, o.endOffset);
                case 3: return readField(v, o.truncated);
                default: return readField(v, o.dataBase64);
                }
            }));
    case 9:
        return wrap(readVariantRecord<Response::Attached>(
            rest, "struct variant Response::Attached", kAttachedKeys, 0,
            [](auto& o, size_t k, auto& v) -> JsonResult<void> {
                switch (k) {
                // The positions follow kAttachedKeys. The role is read as a named variant, so only
                // the lowercase names are accepted.
                case 0: return readField(v, o.terminal);
                case 1: return readField(v, o.role);
                case 2: return readField(v, o.generation);
                case 3: return readField(v, o.requestedOffset);
                case 4: return readField(v, o.availableOffset);
                case 5: return readField(v, o.endOffset);
                case 6: return readField(v, o.truncated);
                default: return readField(v, o.replayBase64);
                }
            }));
    case 10:
        return wrap(readVariantRecord<Response::Resized>(
            rest, "struct variant Response::Resized", kResizedKeys, 0,
            [](auto& o, size_t k, auto& v) -> JsonResult<void> {
                switch (k) {
                // cols and rows are u16 fields, so values above 65535 fail in the field reader.
                case 0: return readField(v, o.cols);
                case 1: return readField(v, o.rows);
                case 2: return readField(v, o.generation);
                default: return readField(v, o.checkpointBase64);
                }
            }));
    case 11:
        return wrap(readVariantRecord<Response::Exited>(
            rest, "struct variant Response::Exited", kExitedKeys, 0b01, [](auto& o, size_t k, auto& v) {
                return k == 0 ? readField(v, o.exitCode) : readField(v, o.finalOffset);
            }));
    case 12:
        // The same optional mask as Exited, applied to key 0, attachment_id.
        return wrap(readVariantRecord<Response::ControllerChanged>(
            rest, "struct variant Response::ControllerChanged", kControllerKeys, 0b01,
            [](auto& o, size_t k, auto& v) {
                return k == 0 ? readField(v, o.attachmentId) : readField(v, o.generation);
            }));
    case 13:
        return wrap(readVariantRecord<Response::TitleChanged>(
            rest, "struct variant Response::TitleChanged", kTitleKeys, 0,
            [](auto& o, size_t, auto& v) { return readField(v, o.title); }));
    case 14:
        // Bit 0 covers the table's only key, so process may be missing.
        return wrap(readVariantRecord<Response::ForegroundProcessChanged>(
            rest, "struct variant Response::ForegroundProcessChanged", kForegroundKeys, 0b1,
            [](auto& o, size_t, auto& v) { return readField(v, o.process); }));
    case 15:
        return wrap(readVariantRecord<Response::Error>(
            rest, "struct variant Response::Error", kErrorKeys, 0,
            [](auto& o, size_t, auto& v) { return readField(v, o.message); }));
    default:
        // Checks that the unit variant carries nothing more before the tag is mapped. In sequence
        // form, ["ok",0] is rejected.
        if (auto u = readUnitVariant(rest); !u) return std::unexpected(u.error());
        if (index == 0) return Response{Response::Owned{}};
        return Response{Response::Ok{}};
    }
}

}  // namespace

// Writes "type" before any field, the shape the quick reader needs. Each variant's keys then
// follow in the same order as its key table.
Result<> serializeResponse(JsonWriter& w, const Response& response) {
    w.beginObject();
    w.key("type");
    w.string(response.type());
    // Only steps that write a TerminalInfo can fail, so result stays successful for the other
    // variants.
    Result<> result;
    std::visit(Overloaded{
                   [](const Response::Owned&) {},
                   [](const Response::Ok&) {},
                   [&](const Response::Handoff& v) {
                       putString(w, "ticket", v.ticket);
                       putU64(w, "expires_at", v.expiresAt);
                   },
                   [&](const Response::Pong& v) {
                       putString(w, "instance_id", v.instanceId);
                       putU64(w, "pid", v.pid);
                       putU64(w, "protocol", v.protocol);
                   },
                   [&](const Response::Created& v) { result = putTerminal(w, v.terminal); },
                   [&](const Response::Terminals& v) {
                       // An empty list still writes "terminals":[].
                       w.key("terminals");
                       w.beginArray();
                       for (const auto& info : v.terminals) {
                           result = serializeTerminalInfo(w, info);
                           // Stops at the first element that fails, leaving the array and object
                           // unclosed. The caller then returns the error without using the
                           // writer's text.
                           if (!result) return;
                       }
                       w.endArray();
                   },
                   [&](const Response::Snapshot& v) {
                       result = putTerminal(w, v.terminal);
                       if (!result) return;
                       putString(w, "text", v.text);
                       putString(w, "checkpoint_base64", v.checkpointBase64);
                       putU64(w, "cursor_x", v.cursorX);
                       putU64(w, "cursor_y", v.cursorY);
                   },
                   [&](const Response::Rows& v) {
                       result = putTerminal(w, v.terminal);
                       if (!result) return;
                       putStringList(w, "lines", v.lines);
                       putU64(w, "cursor_x", v.cursorX);
                       putU64(w, "cursor_y", v.cursorY);
                   },
                   [&](const Response::Replay& v) {
                       putU64(w, "requested_offset", v.requestedOffset);
                       putU64(w, "available_offset", v.availableOffset);
                       putU64(w, "end_offset", v.endOffset);
                       putBool(w, "truncated", v.truncated);
                       putString(w, "data_base64", v.dataBase64);
                   },
                   [&](const Response::Attached& v) {
                       result = putTerminal(w, v.terminal);
                       if (!result) return;
                       // The role goes through its own writer, which emits the lowercase name, for
                       // example "observer".
                       serializeRoleField(w, v.role);
                       putU64(w, "generation", v.generation);
                       putU64(w, "requested_offset", v.requestedOffset);
                       putU64(w, "available_offset", v.availableOffset);
                       putU64(w, "end_offset", v.endOffset);
                       putBool(w, "truncated", v.truncated);
                       putString(w, "replay_base64", v.replayBase64);
                   },
                   [&](const Response::Resized& v) {
                       putU64(w, "cols", v.cols);
                       putU64(w, "rows", v.rows);
                       putU64(w, "generation", v.generation);
                       putString(w, "checkpoint_base64", v.checkpointBase64);
                   },
                   [&](const Response::Exited& v) {
                       // An absent optional is written as null rather than being left out, for
                       // example "exit_code":null.
                       putOptionalU64(w, "exit_code", v.exitCode);
                       putU64(w, "final_offset", v.finalOffset);
                   },
                   [&](const Response::ControllerChanged& v) {
                       putOptionalString(w, "attachment_id", v.attachmentId);
                       putU64(w, "generation", v.generation);
                   },
                   [&](const Response::TitleChanged& v) { putString(w, "title", v.title); },
                   [&](const Response::ForegroundProcessChanged& v) {
                       putOptionalString(w, "process", v.process);
                   },
                   [&](const Response::Error& v) { putString(w, "message", v.message); },
               },
               response.value);
    // A failed TerminalInfo skips endObject, so a partial object is never finished.
    if (!result) return result;
    w.endObject();
    return {};
}

// The text is taken only after serializeResponse succeeds, so a failure yields no string.
Result<std::string> serializeResponseText(const Response& response) {
    JsonWriter w;
    if (auto r = serializeResponse(w, response); !r) return std::unexpected(r.error());
    return w.take();
}

// Serialises completely before writing, so a failing TerminalInfo leaves the socket untouched
// rather than sending part of a frame.
Result<> sendResponse(int fd, const Response& response) {
    auto payload = serializeResponseText(response);
    if (!payload) return std::unexpected(payload.error());
    return writeFrame(fd, *payload);
}

// Used by the full reader to map the tag's name to an index. An unknown name gets an error that
// lists all sixteen names.
JsonResult<size_t> visitResponseType(TextReader& r) { return readVariantNameText(r, kResponseTypes); }

// Any deviation from the writer's shape returns nullopt without an error, and deserializeResponse
// then passes the same text to the full reader.
std::optional<Response> deserializeResponseQuick(std::string_view payload) {
    QuickReader r(payload);
    std::string_view key, name;
    // The tag must be the first key. For example, {"message":"x","type":"error"} fails here and is
    // left to the full reader.
    if (!r.take('{') || !r.key(key) || key != "type" || !r.name(name)) return std::nullopt;
    size_t index = 0;
    while (index < std::size(kResponseTypes) && kResponseTypes[index] != name) ++index;
    // A name matching none of the sixteen gives up here, so the full reader's "unknown variant"
    // message is the one callers see.
    if (index == std::size(kResponseTypes)) return std::nullopt;
    auto response = readVariant(index, r);
    // Trailing text after the object also makes the quick path give up, so the full reader reports
    // "trailing characters".
    if (!response || !r.atEnd()) return std::nullopt;
    return std::move(*response);
}

JsonResult<Response> deserializeResponse(std::string_view payload) {
    // The quick result is returned only when it succeeds. Every failure, and every input the quick
    // path declines, is read again by the full reader, so error texts come only from the full
    // reader.
    if (auto quick = deserializeResponseQuick(payload)) return std::move(*quick);
    return deserializeResponseFull(payload);
}

JsonResult<Response> deserializeResponseFull(std::string_view payload) {
    TextReader r(payload);
    // Finds the tag wherever it appears among the keys and keeps the other members in remainder.
    // An object or sequence without the tag fails here, with its position.
    auto tagged = readTaggedText(r, "type", "internally tagged enum Response", visitResponseType);
    if (!tagged) return std::unexpected(tagged.error());
    // The fields are read once the text is left behind: their failures carry no position.
    auto response = readVariant(tagged->index, RecordInput{&tagged->remainder, {}, 0});
    // Field errors are returned before trailing text is checked. For example, {"type":"exited"} x
    // reports the missing final_offset, not the trailing x.
    if (!response) return response;
    // Checks that only whitespace follows the value, so {"type":"ok"} x fails with "trailing
    // characters".
    if (auto e = r.end(); !e) return std::unexpected(e.error());
    return response;
}

Result<Response> readResponse(int fd) {
    auto frame = readFrame(fd);
    if (!frame) return std::unexpected(frame.error());
    auto response = deserializeResponse(payloadText(*frame));
    // toError frames the JSON failure as a general error, which reads as "invalid protocol JSON: "
    // followed by the reader's text.
    if (!response) return std::unexpected(response.error().toError());
    return std::move(*response);
}

Result<StreamEvent> decodeEventFrame(std::vector<uint8_t> payload) {
    // A zero first byte marks an output frame, since JSON text cannot begin with one. An empty
    // payload goes to the JSON reader and fails there with "EOF while parsing a value".
    if (payload.empty() || payload[0] != 0x00) {
        auto response = deserializeResponse(payloadText(payload));
        if (!response) return std::unexpected(response.error().toError());
        return StreamEvent{std::move(*response)};
    }
    // The size check guards the offset reads below, which reach index 16. Frames of 1 and 16 zero
    // bytes both fail here.
    if (payload.size() < kOutputFrameHeaderBytes) return fail("invalid output frame");
    auto be64 = [&](size_t at) {
        uint64_t v = 0;
        // Reads eight bytes big-endian. For example, bytes 00 00 00 00 00 00 01 02 give 0x0102 =
        // 258.
        for (size_t k = 0; k < 8; ++k) v = (v << 8) | payload[at + k];
        return v;
    };
    StreamEvent::Output out;
    // Offsets sit right after the marker byte: the start offset in bytes 1 to 8 and the end offset
    // in bytes 9 to 16.
    out.startOffset = be64(1);
    out.endOffset = be64(9);
    // Everything after the header is output data, which may be empty.
    out.data.assign(payload.begin() + kOutputFrameHeaderBytes, payload.end());
    return StreamEvent{std::move(out)};
}

Result<StreamEvent> readEventFrame(int fd) {
    auto frame = readFrame(fd);
    if (!frame) return std::unexpected(frame.error());
    // A frame-level failure, such as the peer closing, is returned before any decoding.
    return decodeEventFrame(std::move(*frame));
}

// Builds a one-line form in the style of Rust's Debug. Unit variants print their bare name,
// optionals print Some(...) or None, and strings are quoted and escaped by debugText.
std::string debugResponse(const Response& response) {
    const DebugStyle style;
    // exitCode uses optU and the optional strings use optS, so a present zero prints as Some(0)
    // and an absent value prints as None.
    auto optU = [](const std::optional<uint32_t>& v) { return v ? "Some(" + std::to_string(*v) + ")" : debugNone(); };
    auto optS = [](const std::optional<std::string>& v) { return v ? "Some(" + debugText(*v) + ")" : debugNone(); };
    auto b = [](bool v) { return std::string(v ? "true" : "false"); };
    auto n = [](uint64_t v) { return std::to_string(v); };
    return std::visit(
        Overloaded{
            [](const Response::Owned&) { return std::string("Owned"); },
            [](const Response::Ok&) { return std::string("Ok"); },
            [&](const Response::Handoff& v) {
                return DebugStruct("Handoff", style).field("ticket", debugText(v.ticket)).field("expires_at", n(v.expiresAt)).finish();
            },
            [&](const Response::Pong& v) {
                return DebugStruct("Pong", style)
                    .field("instance_id", debugText(v.instanceId))
                    .field("pid", n(v.pid))
                    .field("protocol", n(v.protocol))
                    .finish();
            },
            [&](const Response::Created& v) {
                return DebugStruct("Created", style).field("terminal", debugTerminalInfo(v.terminal)).finish();
            },
            [&](const Response::Terminals& v) {
                return DebugStruct("Terminals", style).field("terminals", debugTerminalInfoList(v.terminals)).finish();
            },
            [&](const Response::Snapshot& v) {
                return DebugStruct("Snapshot", style)
                    .field("terminal", debugTerminalInfo(v.terminal))
                    .field("text", debugText(v.text))
                    .field("checkpoint_base64", debugText(v.checkpointBase64))
                    .field("cursor_x", n(v.cursorX))
                    .field("cursor_y", n(v.cursorY))
                    .finish();
            },
            [&](const Response::Rows& v) {
                // Each line is quoted first, so debugList only joins already formatted items.
                std::vector<std::string> lines;
                for (const auto& line : v.lines) lines.push_back(debugText(line));
                return DebugStruct("Rows", style)
                    .field("terminal", debugTerminalInfo(v.terminal))
                    .field("lines", debugList(lines, style))
                    .field("cursor_x", n(v.cursorX))
                    .field("cursor_y", n(v.cursorY))
                    .finish();
            },
            [&](const Response::Replay& v) {
                return DebugStruct("Replay", style)
                    .field("requested_offset", n(v.requestedOffset))
                    .field("available_offset", n(v.availableOffset))
                    .field("end_offset", n(v.endOffset))
                    .field("truncated", b(v.truncated))
                    .field("data_base64", debugText(v.dataBase64))
                    .finish();
            },
            [&](const Response::Attached& v) {
                return DebugStruct("Attached", style)
                    .field("terminal", debugTerminalInfo(v.terminal))
                    .field("role", debugRole(v.role))
                    .field("generation", n(v.generation))
                    .field("requested_offset", n(v.requestedOffset))
                    .field("available_offset", n(v.availableOffset))
                    .field("end_offset", n(v.endOffset))
                    .field("truncated", b(v.truncated))
                    .field("replay_base64", debugText(v.replayBase64))
                    .finish();
            },
            [&](const Response::Resized& v) {
                return DebugStruct("Resized", style)
                    .field("cols", n(v.cols))
                    .field("rows", n(v.rows))
                    .field("generation", n(v.generation))
                    .field("checkpoint_base64", debugText(v.checkpointBase64))
                    .finish();
            },
            [&](const Response::Exited& v) {
                return DebugStruct("Exited", style).field("exit_code", optU(v.exitCode)).field("final_offset", n(v.finalOffset)).finish();
            },
            [&](const Response::ControllerChanged& v) {
                return DebugStruct("ControllerChanged", style)
                    .field("attachment_id", optS(v.attachmentId))
                    .field("generation", n(v.generation))
                    .finish();
            },
            [&](const Response::TitleChanged& v) {
                return DebugStruct("TitleChanged", style).field("title", debugText(v.title)).finish();
            },
            [&](const Response::ForegroundProcessChanged& v) {
                return DebugStruct("ForegroundProcessChanged", style).field("process", optS(v.process)).finish();
            },
            [&](const Response::Error& v) {
                return DebugStruct("Error", style).field("message", debugText(v.message)).finish();
            },
        },
        response.value);
}

}  // namespace vantor::protocol
