// JSON readers and writers and debug forms of TerminalInfo, TerminalLifecycle and Role.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "protocol/debug_form.h"
#include "protocol/json_fields.h"
#include "protocol/json_quick.h"
#include "protocol/json_writer.h"
#include "protocol/types.h"

namespace vantor::protocol {

// Readers from the buffered tree; they take the value over whatever the outcome.
JsonResult<size_t> visit_lifecycle_variant(JsonValue& v);
JsonResult<TerminalLifecycle> deserialize_terminal_lifecycle(JsonValue& v);
JsonResult<TerminalInfo> deserialize_terminal_info(JsonValue& v);
JsonResult<std::vector<TerminalInfo>> deserialize_terminal_info_list(JsonValue& v);
JsonResult<Role> deserialize_role(JsonValue& v);

// The same as field readers of enclosing records.
JsonResult<void> read_field(JsonValue& v, TerminalLifecycle& out);
JsonResult<void> read_field(JsonValue& v, TerminalInfo& out);
JsonResult<void> read_field(JsonValue& v, Role& out);

// Quick readers (see json_quick.h); they give up on any other form.
JsonResult<void> read_field(QuickReader& r, TerminalLifecycle& out);
JsonResult<void> read_field(QuickReader& r, TerminalInfo& out);
JsonResult<void> read_field(QuickReader& r, Role& out);

// Writers.
std::string_view role_wire_name(Role role);
void serialize_role_field(JsonWriter& w, Role role);
Result<> serialize_cwd_field(JsonWriter& w, const std::filesystem::path& cwd);
void serialize_terminal_lifecycle(JsonWriter& w, const TerminalLifecycle& lifecycle);
Result<> serialize_terminal_info(JsonWriter& w, const TerminalInfo& info);

// Debug forms: one line by default, or the multi-line form.
std::string debug_terminal_lifecycle(const TerminalLifecycle& lifecycle, DebugStyle style = {});
std::string debug_terminal_info(const TerminalInfo& info, DebugStyle style = {});
std::string debug_terminal_info_list(const std::vector<TerminalInfo>& list, DebugStyle style = {});
std::string debug_role(Role role);

}  // namespace vantor::protocol
