/*
 * Turns Request and Envelope values into compact JSON and back, and moves envelopes over a file
 * descriptor as single frames. Writing runs serializeEnvelope into serializeRequest, which emits
 * "op" from kRequestOps and then each field in the order of its key table; sendEnvelope frames the
 * text only when that succeeds. Reading runs readEnvelope into deserializeEnvelope into
 * deserializeRequest, which finds the "op" tag and hands the rest of the record to one per-variant
 * reader. That reader's key table and optional mask decide which fields are accepted. The variant
 * index, the kRequestOps position and the tag index from visitRequestOp must all agree.
 */
#include "protocol/request.h"

#include "protocol/frame.h"
#include "protocol/overloaded.h"
#include "protocol/terminal_types.h"

namespace vantor::protocol {

// Order must match the alternatives of Request::value exactly. op() indexes this array by
// value.index(), and deserializeRequest switches on the position where a name is found, so
// inserting a name shifts every later case.
const std::string_view kRequestOps[15] = {"ping",     "own",    "prepare_handoff", "create",    "list",
                                          "write",    "resize", "control",         "input",     "snapshot",
                                          "read_rows", "replay", "subscribe",      "terminate", "shutdown"};

// Reads by variant index: for Request{Request::Snapshot{}} the index is 9 and the result is
// "snapshot".
std::string_view Request::op() const { return kRequestOps[value.index()]; }

namespace {

// Key tables for the variant readers. A field's position here is the k that each reader's lambda
// receives, and the optional masks passed alongside use the same positions, so entries must stay
// in the order the serialiser writes them.
constexpr std::string_view kOwnKeys[] = {"instance_id", "ticket"};
constexpr std::string_view kCreateKeys[] = {"program", "args", "cwd", "title", "group_id", "env", "cols", "rows"};
constexpr std::string_view kWriteKeys[] = {"id", "attachment_id", "data_base64"};
// Shared by Control and Resize, whose fields have the same names; only their optional masks
// differ.
constexpr std::string_view kControlKeys[] = {"id", "attachment_id", "cols", "rows"};
constexpr std::string_view kInputKeys[] = {"id", "attachment_id", "cols", "rows", "data_base64"};
constexpr std::string_view kIdKeys[] = {"id"};
constexpr std::string_view kReadRowsKeys[] = {"id", "rows"};
constexpr std::string_view kReplayKeys[] = {"id", "offset"};
constexpr std::string_view kSubscribeKeys[] = {"id", "offset", "attachment_id", "role", "takeover"};
constexpr std::string_view kEnvelopeKeys[] = {"token", "request"};

}  // namespace

// Writes the request's object into w, which may already hold an enclosing object:
// serializeEnvelope calls it after the key "request". The tag comes first, then the fields in the
// order of the matching key table.
Result<> serializeRequest(JsonWriter& w, const Request& request) {
    w.beginObject();
    w.key("op");
    w.string(request.op());
    // Only the Create branch can fail, on its cwd; every other branch leaves this success value in
    // place.
    Result<> result;
    // The visitor has one lambda for each of the fifteen alternatives; the four without fields
    // write nothing past "op".
    std::visit(Overloaded{
                   [](const Request::Ping&) {},
                   [](const Request::PrepareHandoff&) {},
                   [](const Request::List&) {},
                   [](const Request::Shutdown&) {},
                   [&](const Request::Own& v) {
                       putString(w, "instance_id", v.instanceId);
                       // An absent ticket is written as null rather than left out, as in
                       // {"op":"own","instance_id":"abc","ticket":null}.
                       putOptionalString(w, "ticket", v.ticket);
                   },
                   [&](const Request::Create& v) {
                       putString(w, "program", v.program);
                       putStringList(w, "args", v.args);
                       // Refuses a path that is not valid UTF-8. The lambda then stops, and the
                       // remaining Create fields are not written.
                       result = serializeCwdField(w, v.cwd);
                       if (!result) return;
                       putString(w, "title", v.title);
                       putString(w, "group_id", v.groupId);
                       // The env entries are written as a nested JSON object with string values,
                       // one key per entry.
                       w.key("env");
                       w.beginObject();
                       for (const auto& [name, value] : v.env) putString(w, name, value);
                       w.endObject();
                       putU64(w, "cols", v.cols);
                       putU64(w, "rows", v.rows);
                   },
                   [&](const Request::Write& v) {
                       putU64(w, "id", v.id);
                       putOptionalString(w, "attachment_id", v.attachmentId);
                       putString(w, "data_base64", v.dataBase64);
                   },
                   [&](const Request::Resize& v) {
                       putU64(w, "id", v.id);
                       putOptionalString(w, "attachment_id", v.attachmentId);
                       putU64(w, "cols", v.cols);
                       putU64(w, "rows", v.rows);
                   },
                   [&](const Request::Control& v) {
                       putU64(w, "id", v.id);
                       putString(w, "attachment_id", v.attachmentId);
                       putU64(w, "cols", v.cols);
                       putU64(w, "rows", v.rows);
                   },
                   [&](const Request::Input& v) {
                       putU64(w, "id", v.id);
                       putString(w, "attachment_id", v.attachmentId);
                       putU64(w, "cols", v.cols);
                       putU64(w, "rows", v.rows);
                       putString(w, "data_base64", v.dataBase64);
                   },
                   [&](const Request::Snapshot& v) { putU64(w, "id", v.id); },
                   [&](const Request::ReadRows& v) {
                       putU64(w, "id", v.id);
                       putOptionalU64(w, "rows", v.rows);
                   },
                   [&](const Request::Replay& v) {
                       putU64(w, "id", v.id);
                       putU64(w, "offset", v.offset);
                   },
                   [&](const Request::Subscribe& v) {
                       putU64(w, "id", v.id);
                       putU64(w, "offset", v.offset);
                       putString(w, "attachment_id", v.attachmentId);
                       // Writes the "role" key with the role's lowercase name, such as "observer".
                       serializeRoleField(w, v.role);
                       putBool(w, "takeover", v.takeover);
                   },
                   [&](const Request::Terminate& v) { putU64(w, "id", v.id); },
               },
               request.value);
    // On failure the object is left unclosed. The caller gets the error and must discard w's
    // partial text, which serializeEnvelope does.
    if (!result) return result;
    w.endObject();
    return {};
}

// Produces {"token":...,"request":{...}}. The string is returned only when the request serialised
// fully.
Result<std::string> serializeEnvelope(const Envelope& envelope) {
    JsonWriter w;
    w.beginObject();
    putString(w, "token", envelope.token);
    w.key("request");
    if (auto r = serializeRequest(w, envelope.request); !r) return std::unexpected(r.error());
    w.endObject();
    return w.take();
}

// Because serialising happens before writing, a failed Create never reaches the descriptor, and
// the peer sees no partial frame.
Result<> sendEnvelope(int fd, const Envelope& envelope) {
    auto payload = serializeEnvelope(envelope);
    if (!payload) return std::unexpected(payload.error());
    return writeFrame(fd, *payload);
}

// Maps an "op" string to its kRequestOps position and refuses names not in the table. Matching is
// exact, so "Ping" or " ping" fail.
JsonResult<size_t> visitRequestOp(TextReader& r) { return readVariantNameText(r, kRequestOps); }

JsonResult<Request::Own> deserializeOwnRequest(RecordInput rest) {
    // Mask 0b10 marks key 1, ticket, as optional, so an object without it reads as nullopt. The
    // array form still needs both elements.
    return readVariantRecord<Request::Own>(rest, "struct variant Request::Own", kOwnKeys, 0b10,
                                      [](Request::Own& o, size_t k, JsonValue& v) {
                                          return k == 0 ? readField(v, o.instanceId) : readField(v, o.ticket);
                                      });
}

JsonResult<Request::Create> deserializeCreateRequest(RecordInput rest) {
    // Mask 0 means no optional fields: all eight keys are required in object form, and an array
    // must hold exactly eight elements.
    return readVariantRecord<Request::Create>(rest, "struct variant Request::Create", kCreateKeys, 0,
                                         [](Request::Create& o, size_t k, JsonValue& v) -> JsonResult<void> {
                                             switch (k) {
                                             case 0: return readField(v, o.program);
                                             case 1: return readField(v, o.args);
                                             case 2: return readField(v, o.cwd);
                                             case 3: return readField(v, o.title);
                                             case 4: return readField(v, o.groupId);
                                             case 5: return readField(v, o.env);
                                             case 6: return readField(v, o.cols);
                                             // Default handles key 7, rows, the last entry of
                                             // kCreateKeys.
                                             default: return readField(v, o.rows);
                                             }
                                         });
}

JsonResult<Request::Write> deserializeWriteRequest(RecordInput rest) {
    // Mask 0b010 makes only attachment_id optional. id and data_base64 must be present, and
    // data_base64 is stored without decoding.
    return readVariantRecord<Request::Write>(rest, "struct variant Request::Write", kWriteKeys, 0b010,
                                        [](Request::Write& o, size_t k, JsonValue& v) -> JsonResult<void> {
                                            switch (k) {
                                            case 0: return readField(v, o.id);
                                            case 1: return readField(v, o.attachmentId);
                                            default: return readField(v, o.dataBase64);
                                            }
                                        });
}

JsonResult<Request::Resize> deserializeResizeRequest(RecordInput rest) {
    // Reuses kControlKeys. Mask 0b0010 lets attachment_id be absent, unlike Control, which passes
    // 0 and so requires it.
    return readVariantRecord<Request::Resize>(rest, "struct variant Request::Resize", kControlKeys, 0b0010,
                                         [](Request::Resize& o, size_t k, JsonValue& v) -> JsonResult<void> {
                                             switch (k) {
                                             case 0: return readField(v, o.id);
                                             case 1: return readField(v, o.attachmentId);
                                             case 2: return readField(v, o.cols);
                                             default: return readField(v, o.rows);
                                             }
                                         });
}

JsonResult<Request::Control> deserializeControlRequest(RecordInput rest) {
    return readVariantRecord<Request::Control>(rest, "struct variant Request::Control", kControlKeys, 0,
                                          [](Request::Control& o, size_t k, JsonValue& v) -> JsonResult<void> {
                                              switch (k) {
                                              case 0: return readField(v, o.id);
                                              case 1: return readField(v, o.attachmentId);
                                              case 2: return readField(v, o.cols);
                                              default: return readField(v, o.rows);
                                              }
                                          });
}

JsonResult<Request::Input> deserializeInputRequest(RecordInput rest) {
    return readVariantRecord<Request::Input>(rest, "struct variant Request::Input", kInputKeys, 0,
                                        [](Request::Input& o, size_t k, JsonValue& v) -> JsonResult<void> {
                                            switch (k) {
                                            case 0: return readField(v, o.id);
                                            case 1: return readField(v, o.attachmentId);
                                            case 2: return readField(v, o.cols);
                                            case 3: return readField(v, o.rows);
                                            default: return readField(v, o.dataBase64);
                                            }
                                        });
}

JsonResult<Request::Snapshot> deserializeSnapshotRequest(RecordInput rest) {
    return readVariantRecord<Request::Snapshot>(rest, "struct variant Request::Snapshot", kIdKeys, 0,
                                           [](Request::Snapshot& o, size_t, JsonValue& v) { return readField(v, o.id); });
}

JsonResult<Request::ReadRows> deserializeReadRowsRequest(RecordInput rest) {
    // Mask 0b10 makes rows optional in object form. A missing or null rows reads as nullopt, while
    // 0 stays a count of zero.
    return readVariantRecord<Request::ReadRows>(rest, "struct variant Request::ReadRows", kReadRowsKeys, 0b10,
                                           [](Request::ReadRows& o, size_t k, JsonValue& v) {
                                               return k == 0 ? readField(v, o.id) : readField(v, o.rows);
                                           });
}

JsonResult<Request::Replay> deserializeReplayRequest(RecordInput rest) {
    return readVariantRecord<Request::Replay>(rest, "struct variant Request::Replay", kReplayKeys, 0,
                                         [](Request::Replay& o, size_t k, JsonValue& v) {
                                             return k == 0 ? readField(v, o.id) : readField(v, o.offset);
                                         });
}

JsonResult<Request::Subscribe> deserializeSubscribeRequest(RecordInput rest) {
    // All five keys are required. role is read from its lowercase name or from the object form
    // {"observer":null}.
    return readVariantRecord<Request::Subscribe>(rest, "struct variant Request::Subscribe", kSubscribeKeys, 0,
                                            [](Request::Subscribe& o, size_t k, JsonValue& v) -> JsonResult<void> {
                                                switch (k) {
                                                case 0: return readField(v, o.id);
                                                case 1: return readField(v, o.offset);
                                                case 2: return readField(v, o.attachmentId);
                                                case 3: return readField(v, o.role);
                                                default: return readField(v, o.takeover);
                                                }
                                            });
}

JsonResult<Request::Terminate> deserializeTerminateRequest(RecordInput rest) {
    return readVariantRecord<Request::Terminate>(rest, "struct variant Request::Terminate", kIdKeys, 0,
                                            [](Request::Terminate& o, size_t, JsonValue& v) { return readField(v, o.id); });
}

namespace {

// Lifts a variant reader's result into a Request by moving the parsed value in, and forwards
// errors unchanged.
template <class T>
JsonResult<Request> wrap(JsonResult<T> r) {
    if (!r) return std::unexpected(r.error());
    return Request{std::move(*r)};
}

}  // namespace

// Accepts either an object with "op" anywhere among its keys or an array whose first element is
// the op name. readTaggedText reports the index and returns the rest of the record for the field
// readers.
JsonResult<Request> deserializeRequest(TextReader& r) {
    auto tagged = readTaggedText(r, "op", "internally tagged enum Request", visitRequestOp);
    if (!tagged) return std::unexpected(tagged.error());
    RecordInput rest{&tagged->remainder, {}, 0};
    // Variants with fields return from here. Only the unit variants 0, 2, 4 and 14 fall through,
    // since visitRequestOp yields no index past 14.
    switch (tagged->index) {
    case 1: return wrap(deserializeOwnRequest(rest));
    case 3: return wrap(deserializeCreateRequest(rest));
    case 5: return wrap(deserializeWriteRequest(rest));
    case 6: return wrap(deserializeResizeRequest(rest));
    case 7: return wrap(deserializeControlRequest(rest));
    case 8: return wrap(deserializeInputRequest(rest));
    case 9: return wrap(deserializeSnapshotRequest(rest));
    case 10: return wrap(deserializeReadRowsRequest(rest));
    case 11: return wrap(deserializeReplayRequest(rest));
    case 12: return wrap(deserializeSubscribeRequest(rest));
    case 13: return wrap(deserializeTerminateRequest(rest));
    default: break;
    }
    // For unit variants the array form must end after the name, so ["ping",1] is refused with
    // "expected 0 elements"; extra keys in object form are ignored.
    if (auto u = readUnitVariant(rest); !u) return std::unexpected(u.error());
    switch (tagged->index) {
    case 0: return Request{Request::Ping{}};
    case 2: return Request{Request::PrepareHandoff{}};
    case 4: return Request{Request::List{}};
    // Only index 14, shutdown, can reach default.
    default: return Request{Request::Shutdown{}};
    }
}

// Parses one whole payload. The envelope may be an object with the keys token and request, both
// required, or a two-element array in that order.
JsonResult<Envelope> deserializeEnvelope(std::string_view payload) {
    TextReader r(payload);
    Envelope env;
    // k is the kEnvelopeKeys position. The request is parsed straight from the shared reader tr,
    // so its errors carry positions within the whole payload.
    auto res = readRecordText(r, {"struct Envelope", kEnvelopeKeys, 0}, [&](size_t k, TextReader& tr) -> JsonResult<void> {
        if (k == 0) return readTextField(tr, env.token, "a string");
        auto request = deserializeRequest(tr);
        if (!request) return std::unexpected(request.error());
        env.request = std::move(*request);
        return {};
    });
    if (!res) return std::unexpected(res.error());
    // Refuses anything but whitespace after the envelope: a trailing newline passes, while a
    // trailing x fails with "trailing characters".
    if (auto e = r.end(); !e) return std::unexpected(e.error());
    return env;
}

// Errors from reading the frame, such as a closed peer, are returned as they are; only parse
// errors are converted.
Result<Envelope> readEnvelope(int fd) {
    auto frame = readFrame(fd);
    if (!frame) return std::unexpected(frame.error());
    auto env = deserializeEnvelope(payloadText(*frame));
    // toError turns the JSON error into the module's Error and adds the "invalid protocol JSON: "
    // prefix to its text.
    if (!env) return std::unexpected(env.error().toError());
    return std::move(*env);
}

}  // namespace vantor::protocol
