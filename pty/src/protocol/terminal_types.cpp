/*
 * Reads, writes and prints the terminal description records for the JSON protocol: TerminalInfo,
 * its TerminalLifecycle and the Role. There are two reading paths. The tree readers take a parsed
 * JsonValue and accept both the map form and the positional array form. The QuickReader overloads
 * accept only a fixed map shape and give up on anything else. Both paths share the name tables and
 * readInfoField, so field index k means the same member everywhere. The writers emit members in
 * kInfoKeys order with the lifecycle tag first, which is the shape the quick readers require.
 */
#include "protocol/terminal_types.h"

#include <array>

#include "protocol/debug_text.h"

namespace vantor::protocol {
namespace {

// Position k is both the wire name and the index returned by visitLifecycleVariant.
// serializeTerminalLifecycle indexes this table by the variant's alternative index, so the order
// must stay running, exited, failed.
constexpr std::string_view kLifecycleNames[] = {"running", "exited", "failed"};
// Index 0 maps to Role::Controller and index 1 to Role::Observer, in every reader and in
// roleWireName.
constexpr std::string_view kRoleNames[] = {"controller", "observer"};
constexpr std::string_view kExitedKeys[] = {"exit_code"};
constexpr std::string_view kFailedKeys[] = {"message"};
// Wire names of TerminalInfo in positional order. A name's index is its case number in
// readInfoField and its bit number in kInfoOptional, and an array-form record must list its values
// in this order.
constexpr std::string_view kInfoKeys[] = {"id",   "pid",  "title", "foreground_process", "group_id",    "command",
                                          "cwd",  "cols", "rows",  "lifecycle",          "output_head", "output_tail"};

}  // namespace

// Accepts the tag as a wire name or as an unsigned index, so "exited" and 1 both yield 1. Negative
// numbers and floats are not the U64 kind, so they fall to the final invalid-type error.
JsonResult<size_t> visitLifecycleVariant(JsonValue& v) {
    if (v.kind() == JsonValue::Kind::String) {
        for (size_t k = 0; k < std::size(kLifecycleNames); ++k)
            if (v.s() == kLifecycleNames[k]) return k;
        return jsonFail(unknownVariant(v.s(), kLifecycleNames, std::size(kLifecycleNames)));
    }
    if (v.kind() == JsonValue::Kind::U64) {
        if (v.u() < 3) return static_cast<size_t>(v.u());
        return jsonFail(invalidValue(foundText(v), "variant index 0 <= i < 3"));
    }
    return jsonFail(invalidType(foundText(v), "variant identifier"));
}

JsonResult<TerminalLifecycle> deserializeTerminalLifecycle(JsonValue& v) {
    // rest describes the variant's remaining fields: for the map form, the whole value with the
    // tag key skipped; for the array form, the elements from index 1 on.
    RecordInput rest{&v, {}, 0};
    size_t index = 0;
    if (v.kind() == JsonValue::Kind::Object) {
        bool haveTag = false;
        // Every member is scanned, so a second status key is caught. A bad first tag returns its
        // own error before any duplicate is seen.
        for (auto& [key, value] : v.o()) {
            if (key != "status") continue;
            if (haveTag) return jsonFail(duplicateField("status"));
            auto tag = visitLifecycleVariant(value);
            if (!tag) return std::unexpected(tag.error());
            index = *tag;
            haveTag = true;
        }
        if (!haveTag) return jsonFail(missingField("status"));
        rest.skipKey = "status";
    } else if (v.kind() == JsonValue::Kind::Array) {
        if (v.a().empty()) return jsonFail(missingField("status"));
        auto tag = visitLifecycleVariant(v.a()[0]);
        if (!tag) return std::unexpected(tag.error());
        index = *tag;
        rest.firstElement = 1;
    } else {
        return jsonFail(invalidType(foundText(v), "internally tagged enum TerminalLifecycle"));
    }
    // visitLifecycleVariant only returns 0, 1 or 2, so the default case handles index 2, Failed.
    switch (index) {
    case 0: {
        // Running is a unit variant. In map form other keys are ignored, so an exit_code with
        // running still reads; in array form any element after the tag is a length error.
        if (auto r = readUnitVariant(rest); !r) return std::unexpected(r.error());
        return TerminalLifecycle::running();
    }
    case 1: {
        TerminalLifecycle::Exited exited;
        // Mask 1 marks exit_code (bit 0) as optional, so {"status":"exited"} gives no exit code.
        // The key list has one entry, so the field index is always 0 and is ignored.
        auto r = readRecord(rest, {"struct variant TerminalLifecycle::Exited", kExitedKeys, 1},
                             [&](size_t, JsonValue& f) { return readField(f, exited.exitCode); });
        if (!r) return std::unexpected(r.error());
        return TerminalLifecycle{exited};
    }
    default: {
        TerminalLifecycle::Failed failed;
        // Mask 0 makes message a required member.
        auto r = readRecord(rest, {"struct variant TerminalLifecycle::Failed", kFailedKeys, 0},
                             [&](size_t, JsonValue& f) { return readField(f, failed.message); });
        if (!r) return std::unexpected(r.error());
        return TerminalLifecycle{std::move(failed)};
    }
    }
}

// Bit k marks kInfoKeys[k] as optional. Bits 1 and 3 are pid and foreground_process, so a map
// without them still reads; every other member is required.
constexpr uint32_t kInfoOptional = (1u << 1) | (1u << 3);

// Field k of a TerminalInfo, from the tree or from the quick reader.
template <class Input>
JsonResult<void> readInfoField(TerminalInfo& info, size_t k, Input& f) {
    // The cases follow kInfoKeys order, and the default case serves index 11, output_tail, the
    // last key.
    switch (k) {
    case 0: return readField(f, info.id);
    case 1: return readField(f, info.pid);
    case 2: return readField(f, info.title);
    case 3: return readField(f, info.foregroundProcess);
    case 4: return readField(f, info.groupId);
    case 5: return readField(f, info.command);
    case 6: return readField(f, info.cwd);
    case 7: return readField(f, info.cols);
    case 8: return readField(f, info.rows);
    case 9: return readField(f, info.lifecycle);
    case 10: return readField(f, info.outputHead);
    default: return readField(f, info.outputTail);
    }
}

JsonResult<TerminalInfo> deserializeTerminalInfo(JsonValue& v) {
    TerminalInfo info;
    auto r = readRecord(v, {"struct TerminalInfo", kInfoKeys, kInfoOptional},
                         [&](size_t k, JsonValue& f) { return readInfoField(info, k, f); });
    if (!r) return std::unexpected(r.error());
    return info;
}

// The quick forms: the lifecycle with its tag first, the role as a name.
JsonResult<void> readField(QuickReader& r, TerminalLifecycle& out) {
    std::string_view key, name;
    // Only an object whose first key is status with a name value is taken. A tag given as an
    // index, a status key that comes later, or the array form gives up instead of reporting an
    // error.
    if (!r.take('{') || !r.key(key) || key != "status" || !r.name(name)) return quickGiveUp();
    if (name == kLifecycleNames[0]) {
        // Running takes no members, so any member after the tag makes the callback give up.
        if (auto f = readQuickMembers(r, {}, 0, false, [](size_t) { return quickGiveUp(); }); !f) return f;
        out = TerminalLifecycle::running();
        return {};
    }
    if (name == kLifecycleNames[1]) {
        TerminalLifecycle::Exited exited;
        auto f = readQuickMembers(r, kExitedKeys, 1, false, [&](size_t) { return readField(r, exited.exitCode); });
        if (!f) return f;
        out = TerminalLifecycle{exited};
        return {};
    }
    if (name == kLifecycleNames[2]) {
        TerminalLifecycle::Failed failed;
        auto f = readQuickMembers(r, kFailedKeys, 0, false, [&](size_t) { return readField(r, failed.message); });
        if (!f) return f;
        out = TerminalLifecycle{std::move(failed)};
        return {};
    }
    return quickGiveUp();
}

JsonResult<void> readField(QuickReader& r, TerminalInfo& out) {
    if (!r.take('{')) return quickGiveUp();
    // Members go through the same readInfoField as the tree path, with the reader itself as the
    // input, so each case reads its value straight from the stream.
    return readQuickMembers(r, kInfoKeys, kInfoOptional, true, [&](size_t k) { return readInfoField(out, k, r); });
}

// Only the plain name form is taken here; the single-key map form that deserializeRole accepts
// gives up.
JsonResult<void> readField(QuickReader& r, Role& out) {
    std::string_view name;
    if (!r.name(name)) return quickGiveUp();
    if (name == kRoleNames[0]) {
        out = Role::Controller;
    } else if (name == kRoleNames[1]) {
        out = Role::Observer;
    } else {
        return quickGiveUp();
    }
    return {};
}

JsonResult<std::vector<TerminalInfo>> deserializeTerminalInfoList(JsonValue& v) {
    std::vector<TerminalInfo> list;
    // As the list tests show, the error of the first failing element becomes the error of the
    // whole list.
    if (auto r = readField(v, list); !r) return std::unexpected(r.error());
    return list;
}

JsonResult<Role> deserializeRole(JsonValue& v) {
    // Accepts either the name string or a map with exactly one key that names the role and has a
    // unit value, null or {}. For example, {"observer":{}} yields Observer, while {"observer":5}
    // is refused.
    auto byName = [](const std::string& name) -> JsonResult<Role> {
        if (name == kRoleNames[0]) return Role::Controller;
        if (name == kRoleNames[1]) return Role::Observer;
        return jsonFail(unknownVariant(name, kRoleNames, std::size(kRoleNames)));
    };
    if (v.kind() == JsonValue::Kind::String) return byName(v.s());
    if (v.kind() != JsonValue::Kind::Object) return jsonFail(invalidType(foundText(v), "string or map"));
    // An empty map and a map with two keys both fail here, before any name is checked.
    if (v.o().size() != 1) return jsonFail(invalidValue("map", "map with a single key"));
    auto role = byName(v.o()[0].first);
    if (!role) return role;
    const JsonValue& unit = v.o()[0].second;
    if (unit.kind() == JsonValue::Kind::Null || (unit.kind() == JsonValue::Kind::Object && unit.o().empty())) return role;
    return jsonFail(invalidType(foundText(unit), "unit"));
}

JsonResult<void> readField(JsonValue& v, TerminalLifecycle& out) {
    auto r = deserializeTerminalLifecycle(v);
    if (!r) return std::unexpected(r.error());
    out = std::move(*r);
    return {};
}

JsonResult<void> readField(JsonValue& v, TerminalInfo& out) {
    auto r = deserializeTerminalInfo(v);
    if (!r) return std::unexpected(r.error());
    out = std::move(*r);
    return {};
}

JsonResult<void> readField(JsonValue& v, Role& out) {
    auto r = deserializeRole(v);
    if (!r) return std::unexpected(r.error());
    out = *r;
    return {};
}

// Any role other than Observer writes the controller name.
std::string_view roleWireName(Role role) { return kRoleNames[role == Role::Observer ? 1 : 0]; }

void serializeRoleField(JsonWriter& w, Role role) {
    w.key("role");
    w.string(roleWireName(role));
}

Result<> serializeCwdField(JsonWriter& w, const std::filesystem::path& cwd) {
    // The check runs before the key is written, so a path that fails adds no cwd member;
    // serializeTerminalInfo passes the error up.
    if (!isValidUtf8(cwd.native())) return fail("path contains invalid UTF-8 characters");
    w.key("cwd");
    w.string(cwd.native());  // checked above
    return {};
}

void serializeTerminalLifecycle(JsonWriter& w, const TerminalLifecycle& lifecycle) {
    w.beginObject();
    w.key("status");
    // The alternative index picks the name, which relies on kLifecycleNames following the
    // variant's alternative order. Running writes no other member.
    w.string(kLifecycleNames[lifecycle.value.index()]);
    if (auto* exited = lifecycle.asExited())
        putOptionalU64(w, "exit_code", exited->exitCode);
    else if (auto* failed = lifecycle.asFailed())
        putString(w, "message", failed->message);
    w.endObject();
}

Result<> serializeTerminalInfo(JsonWriter& w, const TerminalInfo& info) {
    w.beginObject();
    // Members go out in kInfoKeys order, the same order the positional array reader expects.
    putU64(w, "id", info.id);
    putOptionalU64(w, "pid", info.pid);
    putString(w, "title", info.title);
    putOptionalString(w, "foreground_process", info.foregroundProcess);
    putString(w, "group_id", info.groupId);
    putStringList(w, "command", info.command);
    // If the cwd fails the UTF-8 check, the write ends here with its error and the remaining
    // members are not written.
    if (auto r = serializeCwdField(w, info.cwd); !r) return r;
    putU64(w, "cols", info.cols);
    putU64(w, "rows", info.rows);
    w.key("lifecycle");
    serializeTerminalLifecycle(w, info.lifecycle);
    putU64(w, "output_head", info.outputHead);
    putU64(w, "output_tail", info.outputTail);
    w.endObject();
    return {};
}

std::string debugTerminalLifecycle(const TerminalLifecycle& lifecycle, DebugStyle style) {
    if (auto* exited = lifecycle.asExited()) {
        DebugStruct s("Exited", style);
        auto inner = s.inner();
        // inner is the nested style, so Some( ) is laid out one level deeper in the multi-line
        // form.
        s.field("exit_code", exited->exitCode ? debugSome(std::to_string(*exited->exitCode), inner) : debugNone());
        return s.finish();
    }
    if (auto* failed = lifecycle.asFailed()) {
        DebugStruct s("Failed", style);
        s.field("message", debugText(failed->message));
        return s.finish();
    }
    // Neither pointer matched, so the value holds the running variant.
    return "Running";
}

std::string debugTerminalInfo(const TerminalInfo& info, DebugStyle style) {
    DebugStruct s("TerminalInfo", style);
    DebugStyle inner = s.inner();
    std::vector<std::string> command;
    // Each argument is escaped on its own, then debugList joins them.
    for (const auto& arg : info.command) command.push_back(debugText(arg));
    s.field("id", std::to_string(info.id))
        .field("pid", info.pid ? debugSome(std::to_string(*info.pid), inner) : debugNone())
        .field("title", debugText(info.title))
        .field("foreground_process",
               info.foregroundProcess ? debugSome(debugText(*info.foregroundProcess), inner) : debugNone())
        .field("group_id", debugText(info.groupId))
        .field("command", debugList(command, inner))
        .field("cwd", debugPath(info.cwd.native()))
        .field("cols", std::to_string(info.cols))
        .field("rows", std::to_string(info.rows))
        .field("lifecycle", debugTerminalLifecycle(info.lifecycle, inner))
        .field("output_head", std::to_string(info.outputHead))
        .field("output_tail", std::to_string(info.outputTail));
    return s.finish();
}

std::string debugTerminalInfoList(const std::vector<TerminalInfo>& list, DebugStyle style) {
    std::vector<std::string> items;
    // Each item gets the nested style, while the list brackets use the outer one.
    for (const auto& info : list) items.push_back(debugTerminalInfo(info, style.inner()));
    return debugList(items, style);
}

// Anything but Observer prints as Controller, matching roleWireName.
std::string debugRole(Role role) { return role == Role::Observer ? "Observer" : "Controller"; }

}  // namespace vantor::protocol
