#include "protocol/json_writer.h"

#include "protocol/debug_text.h"

namespace vantor::protocol {

void append_json_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        const char* esc = nullptr;
        switch (c) {
        case '"': esc = "\\\""; break;
        case '\\': esc = "\\\\"; break;
        case '\b': esc = "\\b"; break;
        case '\f': esc = "\\f"; break;
        case '\n': esc = "\\n"; break;
        case '\r': esc = "\\r"; break;
        case '\t': esc = "\\t"; break;
        default:
            if (c >= 0x20) continue;
        }
        out.append(s.substr(start, i - start));
        if (esc) {
            out += esc;
        } else {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
        start = i + 1;
    }
    out.append(s.substr(start));
    out += '"';
}

void JsonWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!first_.empty()) {
        if (!first_.back()) out_ += ',';
        first_.back() = false;
    }
}

void JsonWriter::open(char c) {
    before_value();
    out_ += c;
    first_.push_back(true);
}

void JsonWriter::close(char c) {
    out_ += c;
    first_.pop_back();
}

void JsonWriter::key(std::string_view name) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
    append_json_string(out_, name);
    out_ += ':';
    after_key_ = true;
}

void JsonWriter::string(std::string_view s) {
    before_value();
    append_json_string(out_, s);
}

void JsonWriter::u64(uint64_t n) {
    before_value();
    out_ += std::to_string(n);
}

void JsonWriter::boolean(bool b) {
    before_value();
    out_ += b ? "true" : "false";
}

void JsonWriter::null() {
    before_value();
    out_ += "null";
}

Result<> JsonWriter::path(const std::filesystem::path& p) {
    const std::string& bytes = p.native();
    if (!is_valid_utf8(bytes)) return fail("path contains invalid UTF-8 characters");
    string(bytes);
    return {};
}

}  // namespace vantor::protocol
