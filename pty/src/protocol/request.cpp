#include "protocol/request.h"

#include "protocol/frame.h"
#include "protocol/overloaded.h"
#include "protocol/terminal_types.h"

namespace vantor::protocol {

const std::string_view kRequestOps[15] = {"ping",     "own",    "prepare_handoff", "create",    "list",
                                          "write",    "resize", "control",         "input",     "snapshot",
                                          "read_rows", "replay", "subscribe",      "terminate", "shutdown"};

std::string_view Request::op() const { return kRequestOps[value.index()]; }

namespace {

constexpr std::string_view kOwnKeys[] = {"instance_id", "ticket"};
constexpr std::string_view kCreateKeys[] = {"program", "args", "cwd", "title", "group_id", "env", "cols", "rows"};
constexpr std::string_view kWriteKeys[] = {"id", "attachment_id", "data_base64"};
constexpr std::string_view kControlKeys[] = {"id", "attachment_id", "cols", "rows"};
constexpr std::string_view kInputKeys[] = {"id", "attachment_id", "cols", "rows", "data_base64"};
constexpr std::string_view kIdKeys[] = {"id"};
constexpr std::string_view kReadRowsKeys[] = {"id", "rows"};
constexpr std::string_view kReplayKeys[] = {"id", "offset"};
constexpr std::string_view kSubscribeKeys[] = {"id", "offset", "attachment_id", "role", "takeover"};
constexpr std::string_view kEnvelopeKeys[] = {"token", "request"};

}  // namespace

Result<> serialize_request(JsonWriter& w, const Request& request) {
    w.begin_object();
    w.key("op");
    w.string(request.op());
    Result<> result;
    std::visit(Overloaded{
                   [](const Request::Ping&) {},
                   [](const Request::PrepareHandoff&) {},
                   [](const Request::List&) {},
                   [](const Request::Shutdown&) {},
                   [&](const Request::Own& v) {
                       put_string(w, "instance_id", v.instance_id);
                       put_optional_string(w, "ticket", v.ticket);
                   },
                   [&](const Request::Create& v) {
                       put_string(w, "program", v.program);
                       put_string_list(w, "args", v.args);
                       result = serialize_cwd_field(w, v.cwd);
                       if (!result) return;
                       put_string(w, "title", v.title);
                       put_string(w, "group_id", v.group_id);
                       w.key("env");
                       w.begin_object();
                       for (const auto& [name, value] : v.env) put_string(w, name, value);
                       w.end_object();
                       put_u64(w, "cols", v.cols);
                       put_u64(w, "rows", v.rows);
                   },
                   [&](const Request::Write& v) {
                       put_u64(w, "id", v.id);
                       put_optional_string(w, "attachment_id", v.attachment_id);
                       put_string(w, "data_base64", v.data_base64);
                   },
                   [&](const Request::Resize& v) {
                       put_u64(w, "id", v.id);
                       put_optional_string(w, "attachment_id", v.attachment_id);
                       put_u64(w, "cols", v.cols);
                       put_u64(w, "rows", v.rows);
                   },
                   [&](const Request::Control& v) {
                       put_u64(w, "id", v.id);
                       put_string(w, "attachment_id", v.attachment_id);
                       put_u64(w, "cols", v.cols);
                       put_u64(w, "rows", v.rows);
                   },
                   [&](const Request::Input& v) {
                       put_u64(w, "id", v.id);
                       put_string(w, "attachment_id", v.attachment_id);
                       put_u64(w, "cols", v.cols);
                       put_u64(w, "rows", v.rows);
                       put_string(w, "data_base64", v.data_base64);
                   },
                   [&](const Request::Snapshot& v) { put_u64(w, "id", v.id); },
                   [&](const Request::ReadRows& v) {
                       put_u64(w, "id", v.id);
                       put_optional_u64(w, "rows", v.rows);
                   },
                   [&](const Request::Replay& v) {
                       put_u64(w, "id", v.id);
                       put_u64(w, "offset", v.offset);
                   },
                   [&](const Request::Subscribe& v) {
                       put_u64(w, "id", v.id);
                       put_u64(w, "offset", v.offset);
                       put_string(w, "attachment_id", v.attachment_id);
                       serialize_role_field(w, v.role);
                       put_bool(w, "takeover", v.takeover);
                   },
                   [&](const Request::Terminate& v) { put_u64(w, "id", v.id); },
               },
               request.value);
    if (!result) return result;
    w.end_object();
    return {};
}

Result<std::string> serialize_envelope(const Envelope& envelope) {
    JsonWriter w;
    w.begin_object();
    put_string(w, "token", envelope.token);
    w.key("request");
    if (auto r = serialize_request(w, envelope.request); !r) return std::unexpected(r.error());
    w.end_object();
    return w.take();
}

Result<> send_envelope(int fd, const Envelope& envelope) {
    auto payload = serialize_envelope(envelope);
    if (!payload) return std::unexpected(payload.error());
    return write_frame(fd, *payload);
}

JsonResult<size_t> visit_request_op(TextReader& r) { return read_variant_name_text(r, kRequestOps); }

JsonResult<Request::Own> deserialize_own_request(RecordInput rest) {
    return read_variant_record<Request::Own>(rest, "struct variant Request::Own", kOwnKeys, 0b10,
                                      [](Request::Own& o, size_t k, JsonValue& v) {
                                          return k == 0 ? read_field(v, o.instance_id) : read_field(v, o.ticket);
                                      });
}

JsonResult<Request::Create> deserialize_create_request(RecordInput rest) {
    return read_variant_record<Request::Create>(rest, "struct variant Request::Create", kCreateKeys, 0,
                                         [](Request::Create& o, size_t k, JsonValue& v) -> JsonResult<void> {
                                             switch (k) {
                                             case 0: return read_field(v, o.program);
                                             case 1: return read_field(v, o.args);
                                             case 2: return read_field(v, o.cwd);
                                             case 3: return read_field(v, o.title);
                                             case 4: return read_field(v, o.group_id);
                                             case 5: return read_field(v, o.env);
                                             case 6: return read_field(v, o.cols);
                                             default: return read_field(v, o.rows);
                                             }
                                         });
}

JsonResult<Request::Write> deserialize_write_request(RecordInput rest) {
    return read_variant_record<Request::Write>(rest, "struct variant Request::Write", kWriteKeys, 0b010,
                                        [](Request::Write& o, size_t k, JsonValue& v) -> JsonResult<void> {
                                            switch (k) {
                                            case 0: return read_field(v, o.id);
                                            case 1: return read_field(v, o.attachment_id);
                                            default: return read_field(v, o.data_base64);
                                            }
                                        });
}

JsonResult<Request::Resize> deserialize_resize_request(RecordInput rest) {
    return read_variant_record<Request::Resize>(rest, "struct variant Request::Resize", kControlKeys, 0b0010,
                                         [](Request::Resize& o, size_t k, JsonValue& v) -> JsonResult<void> {
                                             switch (k) {
                                             case 0: return read_field(v, o.id);
                                             case 1: return read_field(v, o.attachment_id);
                                             case 2: return read_field(v, o.cols);
                                             default: return read_field(v, o.rows);
                                             }
                                         });
}

JsonResult<Request::Control> deserialize_control_request(RecordInput rest) {
    return read_variant_record<Request::Control>(rest, "struct variant Request::Control", kControlKeys, 0,
                                          [](Request::Control& o, size_t k, JsonValue& v) -> JsonResult<void> {
                                              switch (k) {
                                              case 0: return read_field(v, o.id);
                                              case 1: return read_field(v, o.attachment_id);
                                              case 2: return read_field(v, o.cols);
                                              default: return read_field(v, o.rows);
                                              }
                                          });
}

JsonResult<Request::Input> deserialize_input_request(RecordInput rest) {
    return read_variant_record<Request::Input>(rest, "struct variant Request::Input", kInputKeys, 0,
                                        [](Request::Input& o, size_t k, JsonValue& v) -> JsonResult<void> {
                                            switch (k) {
                                            case 0: return read_field(v, o.id);
                                            case 1: return read_field(v, o.attachment_id);
                                            case 2: return read_field(v, o.cols);
                                            case 3: return read_field(v, o.rows);
                                            default: return read_field(v, o.data_base64);
                                            }
                                        });
}

JsonResult<Request::Snapshot> deserialize_snapshot_request(RecordInput rest) {
    return read_variant_record<Request::Snapshot>(rest, "struct variant Request::Snapshot", kIdKeys, 0,
                                           [](Request::Snapshot& o, size_t, JsonValue& v) { return read_field(v, o.id); });
}

JsonResult<Request::ReadRows> deserialize_read_rows_request(RecordInput rest) {
    return read_variant_record<Request::ReadRows>(rest, "struct variant Request::ReadRows", kReadRowsKeys, 0b10,
                                           [](Request::ReadRows& o, size_t k, JsonValue& v) {
                                               return k == 0 ? read_field(v, o.id) : read_field(v, o.rows);
                                           });
}

JsonResult<Request::Replay> deserialize_replay_request(RecordInput rest) {
    return read_variant_record<Request::Replay>(rest, "struct variant Request::Replay", kReplayKeys, 0,
                                         [](Request::Replay& o, size_t k, JsonValue& v) {
                                             return k == 0 ? read_field(v, o.id) : read_field(v, o.offset);
                                         });
}

JsonResult<Request::Subscribe> deserialize_subscribe_request(RecordInput rest) {
    return read_variant_record<Request::Subscribe>(rest, "struct variant Request::Subscribe", kSubscribeKeys, 0,
                                            [](Request::Subscribe& o, size_t k, JsonValue& v) -> JsonResult<void> {
                                                switch (k) {
                                                case 0: return read_field(v, o.id);
                                                case 1: return read_field(v, o.offset);
                                                case 2: return read_field(v, o.attachment_id);
                                                case 3: return read_field(v, o.role);
                                                default: return read_field(v, o.takeover);
                                                }
                                            });
}

JsonResult<Request::Terminate> deserialize_terminate_request(RecordInput rest) {
    return read_variant_record<Request::Terminate>(rest, "struct variant Request::Terminate", kIdKeys, 0,
                                            [](Request::Terminate& o, size_t, JsonValue& v) { return read_field(v, o.id); });
}

namespace {

template <class T>
JsonResult<Request> wrap(JsonResult<T> r) {
    if (!r) return std::unexpected(r.error());
    return Request{std::move(*r)};
}

}  // namespace

JsonResult<Request> deserialize_request(TextReader& r) {
    auto tagged = read_tagged_text(r, "op", "internally tagged enum Request", visit_request_op);
    if (!tagged) return std::unexpected(tagged.error());
    RecordInput rest{&tagged->remainder, {}, 0};
    switch (tagged->index) {
    case 1: return wrap(deserialize_own_request(rest));
    case 3: return wrap(deserialize_create_request(rest));
    case 5: return wrap(deserialize_write_request(rest));
    case 6: return wrap(deserialize_resize_request(rest));
    case 7: return wrap(deserialize_control_request(rest));
    case 8: return wrap(deserialize_input_request(rest));
    case 9: return wrap(deserialize_snapshot_request(rest));
    case 10: return wrap(deserialize_read_rows_request(rest));
    case 11: return wrap(deserialize_replay_request(rest));
    case 12: return wrap(deserialize_subscribe_request(rest));
    case 13: return wrap(deserialize_terminate_request(rest));
    default: break;
    }
    if (auto u = read_unit_variant(rest); !u) return std::unexpected(u.error());
    switch (tagged->index) {
    case 0: return Request{Request::Ping{}};
    case 2: return Request{Request::PrepareHandoff{}};
    case 4: return Request{Request::List{}};
    default: return Request{Request::Shutdown{}};
    }
}

JsonResult<Envelope> deserialize_envelope(std::string_view payload) {
    TextReader r(payload);
    Envelope env;
    auto res = read_record_text(r, {"struct Envelope", kEnvelopeKeys, 0}, [&](size_t k, TextReader& tr) -> JsonResult<void> {
        if (k == 0) return read_text_field(tr, env.token, "a string");
        auto request = deserialize_request(tr);
        if (!request) return std::unexpected(request.error());
        env.request = std::move(*request);
        return {};
    });
    if (!res) return std::unexpected(res.error());
    if (auto e = r.end(); !e) return std::unexpected(e.error());
    return env;
}

Result<Envelope> read_envelope(int fd) {
    auto frame = read_frame(fd);
    if (!frame) return std::unexpected(frame.error());
    auto env = deserialize_envelope(payload_text(*frame));
    if (!env) return std::unexpected(env.error().to_error());
    return std::move(*env);
}

}  // namespace vantor::protocol
