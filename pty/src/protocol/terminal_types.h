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
JsonResult<size_t> visitLifecycleVariant(JsonValue& v);
JsonResult<TerminalLifecycle> deserializeTerminalLifecycle(JsonValue& v);
JsonResult<TerminalInfo> deserializeTerminalInfo(JsonValue& v);
JsonResult<std::vector<TerminalInfo>> deserializeTerminalInfoList(JsonValue& v);
JsonResult<Role> deserializeRole(JsonValue& v);

// The same as field readers of enclosing records.
JsonResult<void> readField(JsonValue& v, TerminalLifecycle& out);
JsonResult<void> readField(JsonValue& v, TerminalInfo& out);
JsonResult<void> readField(JsonValue& v, Role& out);

// Quick readers (see json_quick.h); they give up on any other form.
JsonResult<void> readField(QuickReader& r, TerminalLifecycle& out);
JsonResult<void> readField(QuickReader& r, TerminalInfo& out);
JsonResult<void> readField(QuickReader& r, Role& out);

// Writers.
std::string_view roleWireName(Role role);
void serializeRoleField(JsonWriter& w, Role role);
Result<> serializeCwdField(JsonWriter& w, const std::filesystem::path& cwd);
void serializeTerminalLifecycle(JsonWriter& w, const TerminalLifecycle& lifecycle);
Result<> serializeTerminalInfo(JsonWriter& w, const TerminalInfo& info);

// Debug forms: one line by default, or the multi-line form.
std::string debugTerminalLifecycle(const TerminalLifecycle& lifecycle, DebugStyle style = {});
std::string debugTerminalInfo(const TerminalInfo& info, DebugStyle style = {});
std::string debugTerminalInfoList(const std::vector<TerminalInfo>& list, DebugStyle style = {});
std::string debugRole(Role role);

}  // namespace vantor::protocol
