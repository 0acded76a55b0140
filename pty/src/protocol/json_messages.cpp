/*
 * Produces the error texts of the JSON readers: a JsonError's message with an optional line and
 * column, short descriptions of a found value, and fixed wording for invalid types, values and
 * lengths, missing and duplicate fields, and unknown variants. floatText gives doubles their
 * displayed form for those descriptions.
 */
#include <charconv>
#include <cstdlib>

#include "protocol/debug_text.h"
#include "protocol/json_value.h"

namespace vantor::protocol {

// Unpositioned errors, such as the field readers', show only their message.
std::string JsonError::text() const {
    if (!positioned) return message;
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Error JsonError::toError(std::string_view context) const {
    return Error(text()).context(std::string(context));
}

// Shortest digits that read back as the same double, laid out with a ".0" for whole values and in
// exponent form for very large and very small magnitudes.
std::string floatText(double f) {
    char buf[64];
    // Scientific to_chars gives the shortest digits that read back as the same double; the rest
    // only rearranges them.
    auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    std::string_view sci(buf, res.ptr - buf);
    std::string out;
    size_t p = 0;
    if (sci[p] == '-') {
        out += '-';
        ++p;
    }
    size_t epos = sci.find('e');
    std::string digits;
    for (size_t k = p; k < epos; ++k)
        if (sci[k] != '.') digits += sci[k];
    int exp10 = std::atoi(std::string(sci.substr(epos + 1)).c_str());
    // Covers both zeros. The sign was already copied, so negative zero gives "-0.0".
    if (digits == "0") return out + "0.0";
    int len = static_cast<int>(digits.size());
    int k = exp10 - (len - 1);  // value = digits * 10^k
    int kk = len + k;           // 10^(kk-1) <= value < 10^kk
    // Whole values below 10^16. Example: 100.0 has sci "1e+02", digits "1", k = 2, kk = 3, which
    // gives "100.0".
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(k, '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, kk);
        out += '.';
        out += digits.substr(kk);
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(-kk, '0');
        out += digits;
    } else if (len == 1) {
        out += digits;
        out += 'e';
        out += std::to_string(kk - 1);
    } else {
        out += digits[0];
        out += '.';
        out += digits.substr(1);
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

// Describes a value for invalid-type and invalid-value texts. Strings use the escaped debug form,
// while arrays and objects are named without their content.
std::string foundText(const JsonValue& v) {
    switch (v.kind()) {
    case JsonValue::Kind::Null: return "null";
    case JsonValue::Kind::Bool: return v.b() ? "boolean `true`" : "boolean `false`";
    case JsonValue::Kind::U64: return "integer `" + std::to_string(v.u()) + "`";
    case JsonValue::Kind::I64: return "integer `" + std::to_string(v.i()) + "`";
    case JsonValue::Kind::F64: return "floating point `" + floatText(v.f()) + "`";
    case JsonValue::Kind::String: return "string " + debugText(v.s());
    case JsonValue::Kind::Array: return "sequence";
    case JsonValue::Kind::Object: return "map";
    }
    return "null";
}

std::string invalidType(std::string_view found, std::string_view expected) {
    return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}
std::string invalidValue(std::string_view found, std::string_view expected) {
    return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}
std::string invalidLength(size_t count, std::string_view expected) {
    return "invalid length " + std::to_string(count) + ", expected " + std::string(expected);
}
std::string missingField(std::string_view name) { return "missing field `" + std::string(name) + "`"; }
std::string duplicateField(std::string_view name) { return "duplicate field `" + std::string(name) + "`"; }

std::string unknownVariant(std::string_view value, const std::string_view* names, size_t count) {
    std::string out = "unknown variant `" + std::string(value) + "`, expected ";
    // Example: value "x" with names a, b, c gives "unknown variant `x`, expected one of `a`, `b`,
    // `c`". One or two names are listed without "one of".
    if (count == 0) return "unknown variant `" + std::string(value) + "`, there are no variants";
    if (count == 1) return out + "`" + std::string(names[0]) + "`";
    if (count == 2) return out + "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    out += "one of ";
    for (size_t k = 0; k < count; ++k) {
        if (k) out += ", ";
        out += "`" + std::string(names[k]) + "`";
    }
    return out;
}
std::string unknownVariant(std::string_view value, std::initializer_list<std::string_view> names) {
    return unknownVariant(value, names.begin(), names.size());
}

std::string elementsText(std::string_view record, size_t n) {
    // Example: "struct P" with 1 gives "struct P with 1 element".
    return std::string(record) + (n == 1 ? " with 1 element" : " with " + std::to_string(n) + " elements");
}
std::string inSequenceText(size_t n) {
    return n == 1 ? "1 element in sequence" : std::to_string(n) + " elements in sequence";
}

}  // namespace vantor::protocol
