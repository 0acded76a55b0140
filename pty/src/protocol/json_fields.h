// Readers of field values and records from the buffered JSON tree. Failures carry no position.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/json_reader.h"
#include "protocol/json_value.h"

namespace vantor::protocol {

// Field values; each takes the value over (strings and lists are moved out).
JsonResult<void> readField(JsonValue& v, uint16_t& out);
JsonResult<void> readField(JsonValue& v, uint32_t& out);
JsonResult<void> readField(JsonValue& v, uint64_t& out);
JsonResult<void> readField(JsonValue& v, bool& out);
JsonResult<void> readField(JsonValue& v, std::string& out);
JsonResult<void> readField(JsonValue& v, std::filesystem::path& out);
JsonResult<void> readField(JsonValue& v, std::map<std::string, std::string>& out);

template <class T>
JsonResult<void> readField(JsonValue& v, std::vector<T>& out) {
    if (v.kind() != JsonValue::Kind::Array) return jsonFail(invalidType(foundText(v), "a sequence"));
    out.clear();
    out.reserve(v.a().size());
    for (JsonValue& e : v.a()) {
        if (auto r = readField(e, out.emplace_back()); !r) return r;
    }
    return {};
}

template <class T>
JsonResult<void> readField(JsonValue& v, std::optional<T>& out) {
    if (v.kind() == JsonValue::Kind::Null) {
        out.reset();
        return {};
    }
    T item{};
    if (auto r = readField(v, item); !r) return r;
    out = std::move(item);
    return {};
}

// The members or elements a record is read from: a whole object or array, or the remainder of a
// tagged enum's value (the object less its one tag member, or the array after its tag element).
struct RecordInput {
    JsonValue* value = nullptr;
    std::string_view skipKey;  // object form: the tag member, skipped once
    size_t firstElement = 0;   // array form: elements before this are the tag
};

// Reads a record from the tree by its layout: object members in input order (unknown keys skipped,
// a repeated known key refused before its value is read, then the first missing required field in
// declaration order) or array elements in declaration order (too few: the element-count text; too
// many: refused after the fields were read). Values that are neither give an invalid-type failure.
JsonResult<void> readRecord(RecordInput in, const RecordLayout& layout,
                             const std::function<JsonResult<void>(size_t, JsonValue&)>& readField);
inline JsonResult<void> readRecord(JsonValue& v, const RecordLayout& layout,
                                    const std::function<JsonResult<void>(size_t, JsonValue&)>& readField) {
    return readRecord(RecordInput{&v, {}, 0}, layout, readField);
}

// A struct variant read from its remainder: `fields(out, k, value)` reads field k into `out`.
template <class T, class F>
JsonResult<T> readVariantRecord(RecordInput rest, std::string_view expected, std::span<const std::string_view> keys,
                                  uint32_t optionalMask, F fields) {
    T out{};
    auto r = readRecord(rest, {expected, keys, optionalMask},
                         [&](size_t k, JsonValue& v) -> JsonResult<void> { return fields(out, k, v); });
    if (!r) return std::unexpected(r.error());
    return out;
}

// A variant without fields: any remainder object; a remainder array must be empty.
JsonResult<void> readUnitVariant(RecordInput in);

// A value read straight from the text for a scalar field of a record read from the text.
template <class T>
JsonResult<void> readTextField(TextReader& r, T& out, std::string_view expected) {
    auto v = r.parseScalar(expected);
    if (!v) return std::unexpected(v.error());
    if (auto f = readField(*v, out); !f) return std::unexpected(r.fix(std::move(f.error())));
    return {};
}

}  // namespace vantor::protocol
