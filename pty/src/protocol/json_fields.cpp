#include "protocol/json_fields.h"

#include <limits>

namespace vantor::protocol {
namespace {

template <class T>
JsonResult<void> read_unsigned(JsonValue& v, T& out, std::string_view expected) {
    constexpr uint64_t kMax = std::numeric_limits<T>::max();
    switch (v.kind()) {
    case JsonValue::Kind::U64:
        if (v.u() > kMax) return json_fail(invalid_value(found_text(v), expected));
        out = static_cast<T>(v.u());
        return {};
    case JsonValue::Kind::I64: return json_fail(invalid_value(found_text(v), expected));
    default: return json_fail(invalid_type(found_text(v), expected));
    }
}

}  // namespace

JsonResult<void> read_field(JsonValue& v, uint16_t& out) { return read_unsigned(v, out, "u16"); }
JsonResult<void> read_field(JsonValue& v, uint32_t& out) { return read_unsigned(v, out, "u32"); }
JsonResult<void> read_field(JsonValue& v, uint64_t& out) { return read_unsigned(v, out, "u64"); }

JsonResult<void> read_field(JsonValue& v, bool& out) {
    if (v.kind() != JsonValue::Kind::Bool) return json_fail(invalid_type(found_text(v), "a boolean"));
    out = v.b();
    return {};
}

JsonResult<void> read_field(JsonValue& v, std::string& out) {
    if (v.kind() != JsonValue::Kind::String) return json_fail(invalid_type(found_text(v), "a string"));
    out = std::move(v.s());
    return {};
}

JsonResult<void> read_field(JsonValue& v, std::filesystem::path& out) {
    if (v.kind() != JsonValue::Kind::String) return json_fail(invalid_type(found_text(v), "path string"));
    out = std::filesystem::path(std::move(v.s()));
    return {};
}

JsonResult<void> read_field(JsonValue& v, std::map<std::string, std::string>& out) {
    if (v.kind() != JsonValue::Kind::Object) return json_fail(invalid_type(found_text(v), "a map"));
    out.clear();
    for (auto& [key, value] : v.o()) {
        std::string text;
        if (auto r = read_field(value, text); !r) return r;
        out.insert_or_assign(key, std::move(text));  // a repeated name keeps its later value
    }
    return {};
}

JsonResult<void> read_record(RecordInput in, const RecordLayout& layout,
                             const std::function<JsonResult<void>(size_t, JsonValue&)>& read_field) {
    JsonValue& v = *in.value;
    const size_t n = layout.keys.size();
    if (v.kind() == JsonValue::Kind::Array) {
        size_t count = v.a().size() - in.first_element;
        for (size_t k = 0; k < n; ++k) {
            if (k >= count) return json_fail(invalid_length(k, elements_text(layout.expected, n)));
            if (auto r = read_field(k, v.a()[in.first_element + k]); !r) return r;
        }
        if (count > n) return json_fail(invalid_length(count, in_sequence_text(n)));
        return {};
    }
    if (v.kind() != JsonValue::Kind::Object) return json_fail(invalid_type(found_text(v), layout.expected));
    uint64_t present = 0;
    bool skipped = in.skip_key.empty();
    for (auto& [key, value] : v.o()) {
        if (!skipped && key == in.skip_key) {
            skipped = true;
            continue;
        }
        size_t k = 0;
        while (k < n && layout.keys[k] != key) ++k;
        if (k == n) continue;
        if (present >> k & 1) return json_fail(duplicate_field(layout.keys[k]));
        if (auto r = read_field(k, value); !r) return r;
        present |= uint64_t(1) << k;
    }
    for (size_t k = 0; k < n; ++k)
        if (!(present >> k & 1) && !(layout.optional_mask >> k & 1)) return json_fail(missing_field(layout.keys[k]));
    return {};
}

JsonResult<void> read_unit_variant(RecordInput in) {
    if (in.value->kind() == JsonValue::Kind::Array && in.value->a().size() > in.first_element)
        return json_fail(invalid_length(in.value->a().size() - in.first_element, in_sequence_text(0)));
    return {};
}

}  // namespace vantor::protocol
