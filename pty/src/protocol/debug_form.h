// Building blocks of the debug forms: one-line ("Name { a: 1, b: [] }") and multi-line, with four
// blanks of indentation per level.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::protocol {

struct DebugStyle {
    bool multiline = false;
    int indent = 0;  // level of the line the value starts on
    DebugStyle inner() const { return {multiline, indent + 1}; }
};

// "Name { key: value, ... }", or each field on its own line in the multi-line form.
class DebugStruct {
public:
    DebugStruct(std::string_view name, DebugStyle style) : style_(style) { out_ = name; }
    DebugStyle inner() const { return style_.inner(); }
    DebugStruct& field(std::string_view key, const std::string& value);
    std::string finish();

private:
    DebugStyle style_;
    std::string out_;
    bool any_ = false;
};

// "None" or "Some(value)"; `value` already rendered at style.inner().
std::string debugSome(const std::string& value, DebugStyle style);
std::string debugNone();
// "[a, b]", "[]"; elements already rendered at style.inner().
std::string debugList(const std::vector<std::string>& elements, DebugStyle style);

}  // namespace vantor::protocol
