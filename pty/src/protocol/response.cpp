#include "protocol/response.h"

#include "protocol/debug_text.h"
#include "protocol/frame.h"
#include "protocol/json_quick.h"
#include "protocol/overloaded.h"
#include "protocol/terminal_types.h"

namespace vantor::protocol {

const std::string_view kResponseTypes[16] = {
    "owned", "handoff", "pong",    "created", "terminals",          "ok",
    "snapshot", "rows", "replay",  "attached", "resized",           "exited",
    "controller_changed", "title_changed", "foreground_process_changed", "error"};

std::string_view Response::type() const { return kResponseTypes[value.index()]; }

namespace {

Result<> put_terminal(JsonWriter& w, const TerminalInfo& info) {
    w.key("terminal");
    return serialize_terminal_info(w, info);
}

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

template <class T>
JsonResult<Response> wrap(JsonResult<T> r) {
    if (!r) return std::unexpected(r.error());
    return Response{std::move(*r)};
}

// The variant's fields from the tree (RecordInput) or from the quick reader (QuickReader&).
template <class Input>
JsonResult<Response> read_variant(size_t index, Input&& rest) {
    switch (index) {
    case 1:
        return wrap(read_variant_record<Response::Handoff>(
            rest, "struct variant Response::Handoff", kHandoffKeys, 0, [](auto& o, size_t k, auto& v) {
                return k == 0 ? read_field(v, o.ticket) : read_field(v, o.expires_at);
            }));
    case 2:
        return wrap(read_variant_record<Response::Pong>(
            rest, "struct variant Response::Pong", kPongKeys, 0, [](auto& o, size_t k, auto& v) {
                return k == 0 ? read_field(v, o.instance_id) : read_field(v, k == 1 ? o.pid : o.protocol);
            }));
    case 3:
        return wrap(read_variant_record<Response::Created>(
            rest, "struct variant Response::Created", kCreatedKeys, 0,
            [](auto& o, size_t, auto& v) { return read_field(v, o.terminal); }));
    case 4:
        return wrap(read_variant_record<Response::Terminals>(
            rest, "struct variant Response::Terminals", kTerminalsKeys, 0,
            [](auto& o, size_t, auto& v) { return read_field(v, o.terminals); }));
    case 6:
        return wrap(read_variant_record<Response::Snapshot>(
            rest, "struct variant Response::Snapshot", kSnapshotKeys, 0,
            [](auto& o, size_t k, auto& v) -> JsonResult<void> {
                switch (k) {
                case 0: return read_field(v, o.terminal);
                case 1: return read_field(v, o.text);
                case 2: return read_field(v, o.checkpoint_base64);
                case 3: return read_field(v, o.cursor_x);
                default: return read_field(v, o.cursor_y);
                }
            }));
    case 7:
        return wrap(read_variant_record<Response::Rows>(
            rest, "struct variant Response::Rows", kRowsKeys, 0, [](auto& o, size_t k, auto& v) -> JsonResult<void> {
                switch (k) {
                case 0: return read_field(v, o.terminal);
                case 1: return read_field(v, o.lines);
                case 2: return read_field(v, o.cursor_x);
                default: return read_field(v, o.cursor_y);
                }
            }));
    case 8:
        return wrap(read_variant_record<Response::Replay>(
            rest, "struct variant Response::Replay", kReplayKeys, 0,
            [](auto& o, size_t k, auto& v) -> JsonResult<void> {
                switch (k) {
                case 0: return read_field(v, o.requested_offset);
                case 1: return read_field(v, o.available_offset);
                case 2: return read_field(v, o.end_offset);
                case 3: return read_field(v, o.truncated);
                default: return read_field(v, o.data_base64);
                }
            }));
    case 9:
        return wrap(read_variant_record<Response::Attached>(
            rest, "struct variant Response::Attached", kAttachedKeys, 0,
            [](auto& o, size_t k, auto& v) -> JsonResult<void> {
                switch (k) {
                case 0: return read_field(v, o.terminal);
                case 1: return read_field(v, o.role);
                case 2: return read_field(v, o.generation);
                case 3: return read_field(v, o.requested_offset);
                case 4: return read_field(v, o.available_offset);
                case 5: return read_field(v, o.end_offset);
                case 6: return read_field(v, o.truncated);
                default: return read_field(v, o.replay_base64);
                }
            }));
    case 10:
        return wrap(read_variant_record<Response::Resized>(
            rest, "struct variant Response::Resized", kResizedKeys, 0,
            [](auto& o, size_t k, auto& v) -> JsonResult<void> {
                switch (k) {
                case 0: return read_field(v, o.cols);
                case 1: return read_field(v, o.rows);
                case 2: return read_field(v, o.generation);
                default: return read_field(v, o.checkpoint_base64);
                }
            }));
    case 11:
        return wrap(read_variant_record<Response::Exited>(
            rest, "struct variant Response::Exited", kExitedKeys, 0b01, [](auto& o, size_t k, auto& v) {
                return k == 0 ? read_field(v, o.exit_code) : read_field(v, o.final_offset);
            }));
    case 12:
        return wrap(read_variant_record<Response::ControllerChanged>(
            rest, "struct variant Response::ControllerChanged", kControllerKeys, 0b01,
            [](auto& o, size_t k, auto& v) {
                return k == 0 ? read_field(v, o.attachment_id) : read_field(v, o.generation);
            }));
    case 13:
        return wrap(read_variant_record<Response::TitleChanged>(
            rest, "struct variant Response::TitleChanged", kTitleKeys, 0,
            [](auto& o, size_t, auto& v) { return read_field(v, o.title); }));
    case 14:
        return wrap(read_variant_record<Response::ForegroundProcessChanged>(
            rest, "struct variant Response::ForegroundProcessChanged", kForegroundKeys, 0b1,
            [](auto& o, size_t, auto& v) { return read_field(v, o.process); }));
    case 15:
        return wrap(read_variant_record<Response::Error>(
            rest, "struct variant Response::Error", kErrorKeys, 0,
            [](auto& o, size_t, auto& v) { return read_field(v, o.message); }));
    default:
        if (auto u = read_unit_variant(rest); !u) return std::unexpected(u.error());
        if (index == 0) return Response{Response::Owned{}};
        return Response{Response::Ok{}};
    }
}

}  // namespace

Result<> serialize_response(JsonWriter& w, const Response& response) {
    w.begin_object();
    w.key("type");
    w.string(response.type());
    Result<> result;
    std::visit(Overloaded{
                   [](const Response::Owned&) {},
                   [](const Response::Ok&) {},
                   [&](const Response::Handoff& v) {
                       put_string(w, "ticket", v.ticket);
                       put_u64(w, "expires_at", v.expires_at);
                   },
                   [&](const Response::Pong& v) {
                       put_string(w, "instance_id", v.instance_id);
                       put_u64(w, "pid", v.pid);
                       put_u64(w, "protocol", v.protocol);
                   },
                   [&](const Response::Created& v) { result = put_terminal(w, v.terminal); },
                   [&](const Response::Terminals& v) {
                       w.key("terminals");
                       w.begin_array();
                       for (const auto& info : v.terminals) {
                           result = serialize_terminal_info(w, info);
                           if (!result) return;
                       }
                       w.end_array();
                   },
                   [&](const Response::Snapshot& v) {
                       result = put_terminal(w, v.terminal);
                       if (!result) return;
                       put_string(w, "text", v.text);
                       put_string(w, "checkpoint_base64", v.checkpoint_base64);
                       put_u64(w, "cursor_x", v.cursor_x);
                       put_u64(w, "cursor_y", v.cursor_y);
                   },
                   [&](const Response::Rows& v) {
                       result = put_terminal(w, v.terminal);
                       if (!result) return;
                       put_string_list(w, "lines", v.lines);
                       put_u64(w, "cursor_x", v.cursor_x);
                       put_u64(w, "cursor_y", v.cursor_y);
                   },
                   [&](const Response::Replay& v) {
                       put_u64(w, "requested_offset", v.requested_offset);
                       put_u64(w, "available_offset", v.available_offset);
                       put_u64(w, "end_offset", v.end_offset);
                       put_bool(w, "truncated", v.truncated);
                       put_string(w, "data_base64", v.data_base64);
                   },
                   [&](const Response::Attached& v) {
                       result = put_terminal(w, v.terminal);
                       if (!result) return;
                       serialize_role_field(w, v.role);
                       put_u64(w, "generation", v.generation);
                       put_u64(w, "requested_offset", v.requested_offset);
                       put_u64(w, "available_offset", v.available_offset);
                       put_u64(w, "end_offset", v.end_offset);
                       put_bool(w, "truncated", v.truncated);
                       put_string(w, "replay_base64", v.replay_base64);
                   },
                   [&](const Response::Resized& v) {
                       put_u64(w, "cols", v.cols);
                       put_u64(w, "rows", v.rows);
                       put_u64(w, "generation", v.generation);
                       put_string(w, "checkpoint_base64", v.checkpoint_base64);
                   },
                   [&](const Response::Exited& v) {
                       put_optional_u64(w, "exit_code", v.exit_code);
                       put_u64(w, "final_offset", v.final_offset);
                   },
                   [&](const Response::ControllerChanged& v) {
                       put_optional_string(w, "attachment_id", v.attachment_id);
                       put_u64(w, "generation", v.generation);
                   },
                   [&](const Response::TitleChanged& v) { put_string(w, "title", v.title); },
                   [&](const Response::ForegroundProcessChanged& v) {
                       put_optional_string(w, "process", v.process);
                   },
                   [&](const Response::Error& v) { put_string(w, "message", v.message); },
               },
               response.value);
    if (!result) return result;
    w.end_object();
    return {};
}

Result<std::string> serialize_response_text(const Response& response) {
    JsonWriter w;
    if (auto r = serialize_response(w, response); !r) return std::unexpected(r.error());
    return w.take();
}

Result<> send_response(int fd, const Response& response) {
    auto payload = serialize_response_text(response);
    if (!payload) return std::unexpected(payload.error());
    return write_frame(fd, *payload);
}

JsonResult<size_t> visit_response_type(TextReader& r) { return read_variant_name_text(r, kResponseTypes); }

std::optional<Response> deserialize_response_quick(std::string_view payload) {
    QuickReader r(payload);
    std::string_view key, name;
    if (!r.take('{') || !r.key(key) || key != "type" || !r.name(name)) return std::nullopt;
    size_t index = 0;
    while (index < std::size(kResponseTypes) && kResponseTypes[index] != name) ++index;
    if (index == std::size(kResponseTypes)) return std::nullopt;
    auto response = read_variant(index, r);
    if (!response || !r.at_end()) return std::nullopt;
    return std::move(*response);
}

JsonResult<Response> deserialize_response(std::string_view payload) {
    if (auto quick = deserialize_response_quick(payload)) return std::move(*quick);
    return deserialize_response_full(payload);
}

JsonResult<Response> deserialize_response_full(std::string_view payload) {
    TextReader r(payload);
    auto tagged = read_tagged_text(r, "type", "internally tagged enum Response", visit_response_type);
    if (!tagged) return std::unexpected(tagged.error());
    // The fields are read once the text is left behind: their failures carry no position.
    auto response = read_variant(tagged->index, RecordInput{&tagged->remainder, {}, 0});
    if (!response) return response;
    if (auto e = r.end(); !e) return std::unexpected(e.error());
    return response;
}

Result<Response> read_response(int fd) {
    auto frame = read_frame(fd);
    if (!frame) return std::unexpected(frame.error());
    auto response = deserialize_response(payload_text(*frame));
    if (!response) return std::unexpected(response.error().to_error());
    return std::move(*response);
}

Result<StreamEvent> decode_event_frame(std::vector<uint8_t> payload) {
    if (payload.empty() || payload[0] != 0x00) {
        auto response = deserialize_response(payload_text(payload));
        if (!response) return std::unexpected(response.error().to_error());
        return StreamEvent{std::move(*response)};
    }
    if (payload.size() < OUTPUT_FRAME_HEADER_BYTES) return fail("invalid output frame");
    auto be64 = [&](size_t at) {
        uint64_t v = 0;
        for (size_t k = 0; k < 8; ++k) v = (v << 8) | payload[at + k];
        return v;
    };
    StreamEvent::Output out;
    out.start_offset = be64(1);
    out.end_offset = be64(9);
    out.data.assign(payload.begin() + OUTPUT_FRAME_HEADER_BYTES, payload.end());
    return StreamEvent{std::move(out)};
}

Result<StreamEvent> read_event_frame(int fd) {
    auto frame = read_frame(fd);
    if (!frame) return std::unexpected(frame.error());
    return decode_event_frame(std::move(*frame));
}

std::string debug_response(const Response& response) {
    const DebugStyle style;
    auto opt_u = [](const std::optional<uint32_t>& v) { return v ? "Some(" + std::to_string(*v) + ")" : debug_none(); };
    auto opt_s = [](const std::optional<std::string>& v) { return v ? "Some(" + debug_text(*v) + ")" : debug_none(); };
    auto b = [](bool v) { return std::string(v ? "true" : "false"); };
    auto n = [](uint64_t v) { return std::to_string(v); };
    return std::visit(
        Overloaded{
            [](const Response::Owned&) { return std::string("Owned"); },
            [](const Response::Ok&) { return std::string("Ok"); },
            [&](const Response::Handoff& v) {
                return DebugStruct("Handoff", style).field("ticket", debug_text(v.ticket)).field("expires_at", n(v.expires_at)).finish();
            },
            [&](const Response::Pong& v) {
                return DebugStruct("Pong", style)
                    .field("instance_id", debug_text(v.instance_id))
                    .field("pid", n(v.pid))
                    .field("protocol", n(v.protocol))
                    .finish();
            },
            [&](const Response::Created& v) {
                return DebugStruct("Created", style).field("terminal", debug_terminal_info(v.terminal)).finish();
            },
            [&](const Response::Terminals& v) {
                return DebugStruct("Terminals", style).field("terminals", debug_terminal_info_list(v.terminals)).finish();
            },
            [&](const Response::Snapshot& v) {
                return DebugStruct("Snapshot", style)
                    .field("terminal", debug_terminal_info(v.terminal))
                    .field("text", debug_text(v.text))
                    .field("checkpoint_base64", debug_text(v.checkpoint_base64))
                    .field("cursor_x", n(v.cursor_x))
                    .field("cursor_y", n(v.cursor_y))
                    .finish();
            },
            [&](const Response::Rows& v) {
                std::vector<std::string> lines;
                for (const auto& line : v.lines) lines.push_back(debug_text(line));
                return DebugStruct("Rows", style)
                    .field("terminal", debug_terminal_info(v.terminal))
                    .field("lines", debug_list(lines, style))
                    .field("cursor_x", n(v.cursor_x))
                    .field("cursor_y", n(v.cursor_y))
                    .finish();
            },
            [&](const Response::Replay& v) {
                return DebugStruct("Replay", style)
                    .field("requested_offset", n(v.requested_offset))
                    .field("available_offset", n(v.available_offset))
                    .field("end_offset", n(v.end_offset))
                    .field("truncated", b(v.truncated))
                    .field("data_base64", debug_text(v.data_base64))
                    .finish();
            },
            [&](const Response::Attached& v) {
                return DebugStruct("Attached", style)
                    .field("terminal", debug_terminal_info(v.terminal))
                    .field("role", debug_role(v.role))
                    .field("generation", n(v.generation))
                    .field("requested_offset", n(v.requested_offset))
                    .field("available_offset", n(v.available_offset))
                    .field("end_offset", n(v.end_offset))
                    .field("truncated", b(v.truncated))
                    .field("replay_base64", debug_text(v.replay_base64))
                    .finish();
            },
            [&](const Response::Resized& v) {
                return DebugStruct("Resized", style)
                    .field("cols", n(v.cols))
                    .field("rows", n(v.rows))
                    .field("generation", n(v.generation))
                    .field("checkpoint_base64", debug_text(v.checkpoint_base64))
                    .finish();
            },
            [&](const Response::Exited& v) {
                return DebugStruct("Exited", style).field("exit_code", opt_u(v.exit_code)).field("final_offset", n(v.final_offset)).finish();
            },
            [&](const Response::ControllerChanged& v) {
                return DebugStruct("ControllerChanged", style)
                    .field("attachment_id", opt_s(v.attachment_id))
                    .field("generation", n(v.generation))
                    .finish();
            },
            [&](const Response::TitleChanged& v) {
                return DebugStruct("TitleChanged", style).field("title", debug_text(v.title)).finish();
            },
            [&](const Response::ForegroundProcessChanged& v) {
                return DebugStruct("ForegroundProcessChanged", style).field("process", opt_s(v.process)).finish();
            },
            [&](const Response::Error& v) {
                return DebugStruct("Error", style).field("message", debug_text(v.message)).finish();
            },
        },
        response.value);
}

}  // namespace vantor::protocol
