#include "protocol/json_writer.h"

#include <array>
#include <charconv>
#include <cstring>

#include "protocol/debug_text.h"

namespace vantor::protocol {

namespace {

// Bytes that need an escape: control characters, the quote and the backslash.
constexpr auto kNeedsEscape = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = true;
    t['"'] = true;
    t['\\'] = true;
    return t;
}();

bool needs_no_escape(std::string_view s) {
    for (char c : s)
        if (kNeedsEscape[static_cast<unsigned char>(c)]) return false;
    return true;
}

// Appends `lead` (when not 0), `s` in quotes and `trail` (when not 0) in one step: most strings and
// every key of ours need no escape, and the appends of their pieces would cost more than the copy.
void append_quoted_plain(std::string& out, char lead, std::string_view s, char trail) {
    const size_t old = out.size();
    const size_t n = s.size() + 2 + (lead ? 1 : 0) + (trail ? 1 : 0);
    out.resize(old + n);
    char* p = out.data() + old;
    if (lead) *p++ = lead;
    *p++ = '"';
    std::memcpy(p, s.data(), s.size());
    p += s.size();
    *p++ = '"';
    if (trail) *p = trail;
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    if (needs_no_escape(s)) {
        append_quoted_plain(out, 0, s, 0);
        return;
    }
    out += '"';
    const char* p = s.data();
    const char* end = p + s.size();
    for (;;) {
        const char* run = p;
        while (p != end && !kNeedsEscape[static_cast<unsigned char>(*p)]) ++p;
        out.append(run, static_cast<size_t>(p - run));
        if (p == end) break;
        unsigned char c = static_cast<unsigned char>(*p++);
        switch (c) {
        case '"': out.append("\\\"", 2); break;
        case '\\': out.append("\\\\", 2); break;
        case '\b': out.append("\\b", 2); break;
        case '\f': out.append("\\f", 2); break;
        case '\n': out.append("\\n", 2); break;
        case '\r': out.append("\\r", 2); break;
        case '\t': out.append("\\t", 2); break;
        default: {
            const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
            out.append(esc, 6);
        }
        }
    }
    out += '"';
}

void JsonWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!first_.empty()) {
        if (!first_.back()) out_ += ',';
        first_.back() = 0;
    }
}

void JsonWriter::open(char c) {
    before_value();
    out_ += c;
    first_.push_back(1);
}

void JsonWriter::close(char c) {
    out_ += c;
    first_.pop_back();
}

void JsonWriter::key(std::string_view name) {
    const bool comma = !first_.back();
    first_.back() = 0;
    if (needs_no_escape(name)) {
        append_quoted_plain(out_, comma ? ',' : 0, name, ':');
    } else {
        if (comma) out_ += ',';
        append_json_string(out_, name);
        out_ += ':';
    }
    after_key_ = true;
}

void JsonWriter::string(std::string_view s) {
    before_value();
    append_json_string(out_, s);
}

void JsonWriter::u64(uint64_t n) {
    before_value();
    char buf[20];
    auto res = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, static_cast<size_t>(res.ptr - buf));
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
