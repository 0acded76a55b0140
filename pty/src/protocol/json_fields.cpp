/*
 * Converts nodes of the buffered JSON tree into C++ field values, producing the shared error texts
 * for wrong types, out-of-range numbers, wrong lengths, and missing or repeated fields. String
 * values are moved out of the tree, so a node is read once. readRecord matches object members by
 * name, or array elements by position, to field indexes from a layout and hands each to the
 * caller's callback. readUnitVariant only checks that a tagged array has nothing after its tag.
 */
#include "protocol/json_fields.h"

#include <limits>

namespace vantor::protocol {
namespace {

// A U64 beyond T's range and any I64 both fail as invalid values, not invalid types. Example:
// 70000 for a uint16_t gives "invalid value: integer `70000`, expected u16".
template <class T>
JsonResult<void> readUnsigned(JsonValue& v, T& out, std::string_view expected) {
    constexpr uint64_t kMax = std::numeric_limits<T>::max();
    switch (v.kind()) {
    case JsonValue::Kind::U64:
        if (v.u() > kMax) return jsonFail(invalidValue(foundText(v), expected));
        out = static_cast<T>(v.u());
        return {};
    case JsonValue::Kind::I64: return jsonFail(invalidValue(foundText(v), expected));
    default: return jsonFail(invalidType(foundText(v), expected));
    }
}

}  // namespace

JsonResult<void> readField(JsonValue& v, uint16_t& out) { return readUnsigned(v, out, "u16"); }
JsonResult<void> readField(JsonValue& v, uint32_t& out) { return readUnsigned(v, out, "u32"); }
JsonResult<void> readField(JsonValue& v, uint64_t& out) { return readUnsigned(v, out, "u64"); }

JsonResult<void> readField(JsonValue& v, bool& out) {
    if (v.kind() != JsonValue::Kind::Bool) return jsonFail(invalidType(foundText(v), "a boolean"));
    out = v.b();
    return {};
}

JsonResult<void> readField(JsonValue& v, std::string& out) {
    if (v.kind() != JsonValue::Kind::String) return jsonFail(invalidType(foundText(v), "a string"));
    // Moves the text out of the tree, so the node no longer holds it after a successful read.
    out = std::move(v.s());
    return {};
}

JsonResult<void> readField(JsonValue& v, std::filesystem::path& out) {
    if (v.kind() != JsonValue::Kind::String) return jsonFail(invalidType(foundText(v), "path string"));
    out = std::filesystem::path(std::move(v.s()));
    return {};
}

JsonResult<void> readField(JsonValue& v, std::map<std::string, std::string>& out) {
    if (v.kind() != JsonValue::Kind::Object) return jsonFail(invalidType(foundText(v), "a map"));
    // Cleared first, so on a failure partway through, out holds only the members read before the
    // failing one.
    out.clear();
    for (auto& [key, value] : v.o()) {
        std::string text;
        if (auto r = readField(value, text); !r) return r;
        out.insert_or_assign(key, std::move(text));  // a repeated name keeps its later value
    }
    return {};
}

JsonResult<void> readRecord(RecordInput in, const RecordLayout& layout,
                             const std::function<JsonResult<void>(size_t, JsonValue&)>& readField) {
    JsonValue& v = *in.value;
    const size_t n = layout.keys.size();
    if (v.kind() == JsonValue::Kind::Array) {
        // firstElement must not exceed the array size, or this subtraction wraps.
        size_t count = v.a().size() - in.firstElement;
        for (size_t k = 0; k < n; ++k) {
            // Too few elements fail at the first missing index. Example: a 3-key layout given 2
            // elements gives "invalid length 2, expected <record> with 3 elements".
            if (k >= count) return jsonFail(invalidLength(k, elementsText(layout.expected, n)));
            if (auto r = readField(k, v.a()[in.firstElement + k]); !r) return r;
        }
        // Extra elements are refused only after every field was read, so a field's own failure is
        // reported first.
        if (count > n) return jsonFail(invalidLength(count, inSequenceText(n)));
        return {};
    }
    if (v.kind() != JsonValue::Kind::Object) return jsonFail(invalidType(foundText(v), layout.expected));
    // One bit per layout index, so a layout can have at most 64 keys.
    uint64_t present = 0;
    // With no tag key there is nothing to skip.
    bool skipped = in.skipKey.empty();
    for (auto& [key, value] : v.o()) {
        // Only the first member named like the tag is skipped. A later one is treated as an
        // ordinary key.
        if (!skipped && key == in.skipKey) {
            skipped = true;
            continue;
        }
        size_t k = 0;
        while (k < n && layout.keys[k] != key) ++k;
        // Keys outside the layout are ignored.
        if (k == n) continue;
        if (present >> k & 1) return jsonFail(duplicateField(layout.keys[k]));
        if (auto r = readField(k, value); !r) return r;
        present |= uint64_t(1) << k;
    }
    // Missing fields are reported in layout order. Fields whose optionalMask bit is set may be
    // absent.
    for (size_t k = 0; k < n; ++k)
        if (!(present >> k & 1) && !(layout.optionalMask >> k & 1)) return jsonFail(missingField(layout.keys[k]));
    return {};
}

// Only an array remainder is checked. Example: ["Ok", 1] with firstElement 1 gives "invalid length
// 1, expected 0 elements in sequence".
JsonResult<void> readUnitVariant(RecordInput in) {
    if (in.value->kind() == JsonValue::Kind::Array && in.value->a().size() > in.firstElement)
        return jsonFail(invalidLength(in.value->a().size() - in.firstElement, inSequenceText(0)));
    return {};
}

}  // namespace vantor::protocol
