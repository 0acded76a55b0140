#include "protocol/terminal_types.h"

#include <array>

#include "protocol/debug_text.h"

namespace vantor::protocol {
namespace {

constexpr std::string_view kLifecycleNames[] = {"running", "exited", "failed"};
constexpr std::string_view kRoleNames[] = {"controller", "observer"};
constexpr std::string_view kExitedKeys[] = {"exit_code"};
constexpr std::string_view kFailedKeys[] = {"message"};
constexpr std::string_view kInfoKeys[] = {"id",   "pid",  "title", "foreground_process", "group_id",    "command",
                                          "cwd",  "cols", "rows",  "lifecycle",          "output_head", "output_tail"};

}  // namespace

JsonResult<size_t> visit_lifecycle_variant(JsonValue& v) {
    if (v.kind() == JsonValue::Kind::String) {
        for (size_t k = 0; k < std::size(kLifecycleNames); ++k)
            if (v.s() == kLifecycleNames[k]) return k;
        return json_fail(unknown_variant(v.s(), kLifecycleNames, std::size(kLifecycleNames)));
    }
    if (v.kind() == JsonValue::Kind::U64) {
        if (v.u() < 3) return static_cast<size_t>(v.u());
        return json_fail(invalid_value(found_text(v), "variant index 0 <= i < 3"));
    }
    return json_fail(invalid_type(found_text(v), "variant identifier"));
}

JsonResult<TerminalLifecycle> deserialize_terminal_lifecycle(JsonValue& v) {
    RecordInput rest{&v, {}, 0};
    size_t index = 0;
    if (v.kind() == JsonValue::Kind::Object) {
        bool have_tag = false;
        for (auto& [key, value] : v.o()) {
            if (key != "status") continue;
            if (have_tag) return json_fail(duplicate_field("status"));
            auto tag = visit_lifecycle_variant(value);
            if (!tag) return std::unexpected(tag.error());
            index = *tag;
            have_tag = true;
        }
        if (!have_tag) return json_fail(missing_field("status"));
        rest.skip_key = "status";
    } else if (v.kind() == JsonValue::Kind::Array) {
        if (v.a().empty()) return json_fail(missing_field("status"));
        auto tag = visit_lifecycle_variant(v.a()[0]);
        if (!tag) return std::unexpected(tag.error());
        index = *tag;
        rest.first_element = 1;
    } else {
        return json_fail(invalid_type(found_text(v), "internally tagged enum TerminalLifecycle"));
    }
    switch (index) {
    case 0: {
        if (auto r = read_unit_variant(rest); !r) return std::unexpected(r.error());
        return TerminalLifecycle::running();
    }
    case 1: {
        TerminalLifecycle::Exited exited;
        auto r = read_record(rest, {"struct variant TerminalLifecycle::Exited", kExitedKeys, 1},
                             [&](size_t, JsonValue& f) { return read_field(f, exited.exit_code); });
        if (!r) return std::unexpected(r.error());
        return TerminalLifecycle{exited};
    }
    default: {
        TerminalLifecycle::Failed failed;
        auto r = read_record(rest, {"struct variant TerminalLifecycle::Failed", kFailedKeys, 0},
                             [&](size_t, JsonValue& f) { return read_field(f, failed.message); });
        if (!r) return std::unexpected(r.error());
        return TerminalLifecycle{std::move(failed)};
    }
    }
}

constexpr uint32_t kInfoOptional = (1u << 1) | (1u << 3);

// Field k of a TerminalInfo, from the tree or from the quick reader.
template <class Input>
JsonResult<void> read_info_field(TerminalInfo& info, size_t k, Input& f) {
    switch (k) {
    case 0: return read_field(f, info.id);
    case 1: return read_field(f, info.pid);
    case 2: return read_field(f, info.title);
    case 3: return read_field(f, info.foreground_process);
    case 4: return read_field(f, info.group_id);
    case 5: return read_field(f, info.command);
    case 6: return read_field(f, info.cwd);
    case 7: return read_field(f, info.cols);
    case 8: return read_field(f, info.rows);
    case 9: return read_field(f, info.lifecycle);
    case 10: return read_field(f, info.output_head);
    default: return read_field(f, info.output_tail);
    }
}

JsonResult<TerminalInfo> deserialize_terminal_info(JsonValue& v) {
    TerminalInfo info;
    auto r = read_record(v, {"struct TerminalInfo", kInfoKeys, kInfoOptional},
                         [&](size_t k, JsonValue& f) { return read_info_field(info, k, f); });
    if (!r) return std::unexpected(r.error());
    return info;
}

// The quick forms: the lifecycle with its tag first, the role as a name.
JsonResult<void> read_field(QuickReader& r, TerminalLifecycle& out) {
    std::string_view key, name;
    if (!r.take('{') || !r.key(key) || key != "status" || !r.name(name)) return quick_give_up();
    if (name == kLifecycleNames[0]) {
        if (auto f = read_quick_members(r, {}, 0, false, [](size_t) { return quick_give_up(); }); !f) return f;
        out = TerminalLifecycle::running();
        return {};
    }
    if (name == kLifecycleNames[1]) {
        TerminalLifecycle::Exited exited;
        auto f = read_quick_members(r, kExitedKeys, 1, false, [&](size_t) { return read_field(r, exited.exit_code); });
        if (!f) return f;
        out = TerminalLifecycle{exited};
        return {};
    }
    if (name == kLifecycleNames[2]) {
        TerminalLifecycle::Failed failed;
        auto f = read_quick_members(r, kFailedKeys, 0, false, [&](size_t) { return read_field(r, failed.message); });
        if (!f) return f;
        out = TerminalLifecycle{std::move(failed)};
        return {};
    }
    return quick_give_up();
}

JsonResult<void> read_field(QuickReader& r, TerminalInfo& out) {
    if (!r.take('{')) return quick_give_up();
    return read_quick_members(r, kInfoKeys, kInfoOptional, true, [&](size_t k) { return read_info_field(out, k, r); });
}

JsonResult<void> read_field(QuickReader& r, Role& out) {
    std::string_view name;
    if (!r.name(name)) return quick_give_up();
    if (name == kRoleNames[0]) {
        out = Role::Controller;
    } else if (name == kRoleNames[1]) {
        out = Role::Observer;
    } else {
        return quick_give_up();
    }
    return {};
}

JsonResult<std::vector<TerminalInfo>> deserialize_terminal_info_list(JsonValue& v) {
    std::vector<TerminalInfo> list;
    if (auto r = read_field(v, list); !r) return std::unexpected(r.error());
    return list;
}

JsonResult<Role> deserialize_role(JsonValue& v) {
    auto by_name = [](const std::string& name) -> JsonResult<Role> {
        if (name == kRoleNames[0]) return Role::Controller;
        if (name == kRoleNames[1]) return Role::Observer;
        return json_fail(unknown_variant(name, kRoleNames, std::size(kRoleNames)));
    };
    if (v.kind() == JsonValue::Kind::String) return by_name(v.s());
    if (v.kind() != JsonValue::Kind::Object) return json_fail(invalid_type(found_text(v), "string or map"));
    if (v.o().size() != 1) return json_fail(invalid_value("map", "map with a single key"));
    auto role = by_name(v.o()[0].first);
    if (!role) return role;
    const JsonValue& unit = v.o()[0].second;
    if (unit.kind() == JsonValue::Kind::Null || (unit.kind() == JsonValue::Kind::Object && unit.o().empty())) return role;
    return json_fail(invalid_type(found_text(unit), "unit"));
}

JsonResult<void> read_field(JsonValue& v, TerminalLifecycle& out) {
    auto r = deserialize_terminal_lifecycle(v);
    if (!r) return std::unexpected(r.error());
    out = std::move(*r);
    return {};
}

JsonResult<void> read_field(JsonValue& v, TerminalInfo& out) {
    auto r = deserialize_terminal_info(v);
    if (!r) return std::unexpected(r.error());
    out = std::move(*r);
    return {};
}

JsonResult<void> read_field(JsonValue& v, Role& out) {
    auto r = deserialize_role(v);
    if (!r) return std::unexpected(r.error());
    out = *r;
    return {};
}

std::string_view role_wire_name(Role role) { return kRoleNames[role == Role::Observer ? 1 : 0]; }

void serialize_role_field(JsonWriter& w, Role role) {
    w.key("role");
    w.string(role_wire_name(role));
}

Result<> serialize_cwd_field(JsonWriter& w, const std::filesystem::path& cwd) {
    if (!is_valid_utf8(cwd.native())) return fail("path contains invalid UTF-8 characters");
    w.key("cwd");
    w.string(cwd.native());  // checked above
    return {};
}

void serialize_terminal_lifecycle(JsonWriter& w, const TerminalLifecycle& lifecycle) {
    w.begin_object();
    w.key("status");
    w.string(kLifecycleNames[lifecycle.value.index()]);
    if (auto* exited = lifecycle.as_exited())
        put_optional_u64(w, "exit_code", exited->exit_code);
    else if (auto* failed = lifecycle.as_failed())
        put_string(w, "message", failed->message);
    w.end_object();
}

Result<> serialize_terminal_info(JsonWriter& w, const TerminalInfo& info) {
    w.begin_object();
    put_u64(w, "id", info.id);
    put_optional_u64(w, "pid", info.pid);
    put_string(w, "title", info.title);
    put_optional_string(w, "foreground_process", info.foreground_process);
    put_string(w, "group_id", info.group_id);
    put_string_list(w, "command", info.command);
    if (auto r = serialize_cwd_field(w, info.cwd); !r) return r;
    put_u64(w, "cols", info.cols);
    put_u64(w, "rows", info.rows);
    w.key("lifecycle");
    serialize_terminal_lifecycle(w, info.lifecycle);
    put_u64(w, "output_head", info.output_head);
    put_u64(w, "output_tail", info.output_tail);
    w.end_object();
    return {};
}

std::string debug_terminal_lifecycle(const TerminalLifecycle& lifecycle, DebugStyle style) {
    if (auto* exited = lifecycle.as_exited()) {
        DebugStruct s("Exited", style);
        auto inner = s.inner();
        s.field("exit_code", exited->exit_code ? debug_some(std::to_string(*exited->exit_code), inner) : debug_none());
        return s.finish();
    }
    if (auto* failed = lifecycle.as_failed()) {
        DebugStruct s("Failed", style);
        s.field("message", debug_text(failed->message));
        return s.finish();
    }
    return "Running";
}

std::string debug_terminal_info(const TerminalInfo& info, DebugStyle style) {
    DebugStruct s("TerminalInfo", style);
    DebugStyle inner = s.inner();
    std::vector<std::string> command;
    for (const auto& arg : info.command) command.push_back(debug_text(arg));
    s.field("id", std::to_string(info.id))
        .field("pid", info.pid ? debug_some(std::to_string(*info.pid), inner) : debug_none())
        .field("title", debug_text(info.title))
        .field("foreground_process",
               info.foreground_process ? debug_some(debug_text(*info.foreground_process), inner) : debug_none())
        .field("group_id", debug_text(info.group_id))
        .field("command", debug_list(command, inner))
        .field("cwd", debug_path(info.cwd.native()))
        .field("cols", std::to_string(info.cols))
        .field("rows", std::to_string(info.rows))
        .field("lifecycle", debug_terminal_lifecycle(info.lifecycle, inner))
        .field("output_head", std::to_string(info.output_head))
        .field("output_tail", std::to_string(info.output_tail));
    return s.finish();
}

std::string debug_terminal_info_list(const std::vector<TerminalInfo>& list, DebugStyle style) {
    std::vector<std::string> items;
    for (const auto& info : list) items.push_back(debug_terminal_info(info, style.inner()));
    return debug_list(items, style);
}

std::string debug_role(Role role) { return role == Role::Observer ? "Observer" : "Controller"; }

}  // namespace vantor::protocol
