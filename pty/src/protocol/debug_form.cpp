/*
 * Renders the pieces of the debug forms: DebugStruct appends fields to the name it was built with
 * and closes them in finish, while debugSome and debugList wrap already rendered values.
 * Multi-line output indents contents one level deeper than the style's level and closes at that
 * level.
 */
#include "protocol/debug_form.h"

namespace vantor::protocol {
namespace {

std::string pad(int level) { return std::string(static_cast<size_t>(level) * 4, ' '); }

}  // namespace

// The first field opens the brace; in multi-line form each field ends with ",\n", so the closing
// brace needs no separator.
DebugStruct& DebugStruct::field(std::string_view key, const std::string& value) {
    if (style_.multiline) {
        out_ += any_ ? "" : " {\n";
        out_ += pad(style_.indent + 1);
        out_ += key;
        out_ += ": ";
        out_ += value;
        out_ += ",\n";
    } else {
        out_ += any_ ? ", " : " { ";
        out_ += key;
        out_ += ": ";
        out_ += value;
    }
    any_ = true;
    return *this;
}

std::string DebugStruct::finish() {
    // With no fields the bare name is returned, e.g. "Name" without braces.
    if (any_) out_ += style_.multiline ? pad(style_.indent) + "}" : " }";
    return std::move(out_);
}

std::string debugSome(const std::string& value, DebugStyle style) {
    if (style.multiline) return "Some(\n" + pad(style.indent + 1) + value + ",\n" + pad(style.indent) + ")";
    return "Some(" + value + ")";
}

std::string debugNone() { return "None"; }

std::string debugList(const std::vector<std::string>& elements, DebugStyle style) {
    // Empty lists stay "[]" in both forms.
    if (elements.empty()) return "[]";
    std::string out = "[";
    if (style.multiline) {
        out += '\n';
        for (const auto& e : elements) out += pad(style.indent + 1) + e + ",\n";
        out += pad(style.indent);
    } else {
        for (size_t k = 0; k < elements.size(); ++k) {
            if (k) out += ", ";
            out += elements[k];
        }
    }
    return out + "]";
}

}  // namespace vantor::protocol
