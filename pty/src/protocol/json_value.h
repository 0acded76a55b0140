// The buffered JSON tree of the protocol readers and the decoding failure they return.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error.h"

namespace vantor::protocol {

struct JsonValue;
using JsonArray = std::vector<JsonValue>;
using JsonMember = std::pair<std::string, JsonValue>;
using JsonObject = std::vector<JsonMember>;  // input order, repeated keys kept

// One parsed JSON value. Integers keep their JSON kind: non-negative ones are U64, negative ones that
// fit 64 bits are I64; everything with a fraction or exponent (and -0) is F64. Kept small: a frame of
// many tiny values becomes this many tree nodes.
struct JsonValue {
    enum class Kind : uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };  // = index of `data`
    std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, JsonArray, JsonObject> data;

    Kind kind() const { return static_cast<Kind>(data.index()); }
    bool isObject() const { return kind() == Kind::Object; }
    bool isArray() const { return kind() == Kind::Array; }
    bool b() const { return std::get<bool>(data); }
    uint64_t u() const { return std::get<uint64_t>(data); }
    int64_t i() const { return std::get<int64_t>(data); }
    double f() const { return std::get<double>(data); }
    std::string& s() { return std::get<std::string>(data); }
    const std::string& s() const { return std::get<std::string>(data); }
    JsonArray& a() { return std::get<JsonArray>(data); }
    const JsonArray& a() const { return std::get<JsonArray>(data); }
    JsonObject& o() { return std::get<JsonObject>(data); }
    const JsonObject& o() const { return std::get<JsonObject>(data); }

    // Defined below, where the member types are complete.
    JsonValue();
    JsonValue(const JsonValue&);
    JsonValue(JsonValue&&) noexcept;
    JsonValue& operator=(const JsonValue&);
    JsonValue& operator=(JsonValue&&) noexcept;
    ~JsonValue();
};

inline JsonValue::JsonValue() = default;
inline JsonValue::JsonValue(const JsonValue&) = default;
inline JsonValue::JsonValue(JsonValue&&) noexcept = default;
inline JsonValue& JsonValue::operator=(const JsonValue&) = default;
inline JsonValue& JsonValue::operator=(JsonValue&&) noexcept = default;
inline JsonValue::~JsonValue() = default;

// A decoding failure: the reader's message and, once it left a value read straight from the text,
// the line and column where the reader stood.
struct JsonError {
    std::string message;
    bool positioned = false;
    size_t line = 0;
    size_t column = 0;

    // The message with " at line L column C" when positioned.
    std::string text() const;
    // The failure as an error value under the frame readers' context.
    Error toError(std::string_view context = "invalid protocol JSON") const;
};

template <class T = void>
using JsonResult = std::expected<T, JsonError>;

inline std::unexpected<JsonError> jsonFail(std::string message) {
    return std::unexpected(JsonError{std::move(message)});
}

// Message pieces shared by every reader.
std::string foundText(const JsonValue& v);  // "null", "integer `5`", "string \"x\"", "sequence", ...
std::string floatText(double f);            // shortest round-trip digits: 80.0, 1e16, 0.00001, -0.0
std::string invalidType(std::string_view found, std::string_view expected);
std::string invalidValue(std::string_view found, std::string_view expected);
std::string invalidLength(size_t count, std::string_view expected);
std::string missingField(std::string_view name);
std::string duplicateField(std::string_view name);
std::string unknownVariant(std::string_view value, std::initializer_list<std::string_view> names);
std::string unknownVariant(std::string_view value, const std::string_view* names, size_t count);
std::string elementsText(std::string_view record, size_t n);  // "<record> with N elements" / "with 1 element"
std::string inSequenceText(size_t n);                         // "N elements in sequence" / "1 element in sequence"

}  // namespace vantor::protocol
