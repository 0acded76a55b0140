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
JsonResult<void> read_field(JsonValue& v, uint16_t& out);
JsonResult<void> read_field(JsonValue& v, uint32_t& out);
JsonResult<void> read_field(JsonValue& v, uint64_t& out);
JsonResult<void> read_field(JsonValue& v, bool& out);
JsonResult<void> read_field(JsonValue& v, std::string& out);
JsonResult<void> read_field(JsonValue& v, std::filesystem::path& out);
JsonResult<void> read_field(JsonValue& v, std::map<std::string, std::string>& out);

template <class T>
JsonResult<void> read_field(JsonValue& v, std::vector<T>& out) {
    if (v.kind() != JsonValue::Kind::Array) return json_fail(invalid_type(found_text(v), "a sequence"));
    out.clear();
    out.reserve(v.a().size());
    for (JsonValue& e : v.a()) {
        if (auto r = read_field(e, out.emplace_back()); !r) return r;
    }
    return {};
}

template <class T>
JsonResult<void> read_field(JsonValue& v, std::optional<T>& out) {
    if (v.kind() == JsonValue::Kind::Null) {
        out.reset();
        return {};
    }
    T item{};
    if (auto r = read_field(v, item); !r) return r;
    out = std::move(item);
    return {};
}

// The members or elements a record is read from: a whole object or array, or the remainder of a
// tagged enum's value (the object less its one tag member, or the array after its tag element).
struct RecordInput {
    JsonValue* value = nullptr;
    std::string_view skip_key;  // object form: the tag member, skipped once
    size_t first_element = 0;   // array form: elements before this are the tag
};

// Reads a record from the tree by its layout: object members in input order (unknown keys skipped,
// a repeated known key refused before its value is read, then the first missing required field in
// declaration order) or array elements in declaration order (too few: the element-count text; too
// many: refused after the fields were read). Values that are neither give an invalid-type failure.
JsonResult<void> read_record(RecordInput in, const RecordLayout& layout,
                             const std::function<JsonResult<void>(size_t, JsonValue&)>& read_field);
inline JsonResult<void> read_record(JsonValue& v, const RecordLayout& layout,
                                    const std::function<JsonResult<void>(size_t, JsonValue&)>& read_field) {
    return read_record(RecordInput{&v, {}, 0}, layout, read_field);
}

// A struct variant read from its remainder: `fields(out, k, value)` reads field k into `out`.
template <class T, class F>
JsonResult<T> read_variant_record(RecordInput rest, std::string_view expected, std::span<const std::string_view> keys,
                                  uint32_t optional_mask, F fields) {
    T out{};
    auto r = read_record(rest, {expected, keys, optional_mask},
                         [&](size_t k, JsonValue& v) -> JsonResult<void> { return fields(out, k, v); });
    if (!r) return std::unexpected(r.error());
    return out;
}

// A variant without fields: any remainder object; a remainder array must be empty.
JsonResult<void> read_unit_variant(RecordInput in);

// A value read straight from the text for a scalar field of a record read from the text.
template <class T>
JsonResult<void> read_text_field(TextReader& r, T& out, std::string_view expected) {
    auto v = r.parse_scalar(expected);
    if (!v) return std::unexpected(v.error());
    if (auto f = read_field(*v, out); !f) return std::unexpected(r.fix(std::move(f.error())));
    return {};
}

}  // namespace vantor::protocol
