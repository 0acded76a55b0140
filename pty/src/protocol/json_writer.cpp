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

// Eight bytes at a time: a word holds a byte to escape when one of its bytes is below 0x20 or equals
// the quote or the backslash (the usual exact any-byte-below tests on whole words).
bool wordNeedsEscape(uint64_t w) {
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    auto anyBelow = [](uint64_t x, uint64_t n) { return ((x - kOnes * n) & ~x & kHigh) != 0; };
    return anyBelow(w, 0x20) || anyBelow(w ^ (kOnes * '"'), 1) || anyBelow(w ^ (kOnes * '\\'), 1);
}

bool needsNoEscape(std::string_view s) {
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        if (wordNeedsEscape(w)) break;  // the byte loop below finds it
    }
    for (; i < s.size(); ++i)
        if (kNeedsEscape[static_cast<unsigned char>(s[i])]) return false;
    return true;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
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

// Most strings and every key of ours need no escape: one copy of the whole.
// `lead` and `trail` (when not 0) go before and after: a key's comma and colon.
void JsonWriter::quoted(std::string_view s, char lead, char trail) {
    if (needsNoEscape(s)) {
        char* p = extend(s.size() + 2 + (lead != 0) + (trail != 0));
        if (lead) *p++ = lead;
        *p++ = '"';
        if (!s.empty()) std::memcpy(p, s.data(), s.size());
        p += s.size();
        *p++ = '"';
        if (trail) *p = trail;
        return;
    }
    if (lead) put(lead);
    std::string escaped;
    appendJsonString(escaped, s);
    put(escaped);
    if (trail) put(trail);
}

void JsonWriter::beforeValue() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (!first_.empty()) {
        if (!first_.back()) put(',');
        first_.back() = 0;
    }
}

void JsonWriter::open(char c) {
    beforeValue();
    put(c);
    first_.push_back(1);
}

void JsonWriter::close(char c) {
    put(c);
    first_.pop_back();
}

void JsonWriter::key(std::string_view name) {
    const char lead = first_.back() ? 0 : ',';
    first_.back() = 0;
    quoted(name, lead, ':');
    afterKey_ = true;
}

void JsonWriter::string(std::string_view s) {
    beforeValue();
    quoted(s);
}

void JsonWriter::u64(uint64_t n) {
    beforeValue();
    char buf[20];
    auto res = std::to_chars(buf, buf + sizeof buf, n);
    put(std::string_view(buf, static_cast<size_t>(res.ptr - buf)));
}

void JsonWriter::boolean(bool b) {
    beforeValue();
    put(b ? std::string_view("true") : std::string_view("false"));
}

void JsonWriter::null() {
    beforeValue();
    put(std::string_view("null"));
}

Result<> JsonWriter::path(const std::filesystem::path& p) {
    const std::string& bytes = p.native();
    if (!isValidUtf8(bytes)) return fail("path contains invalid UTF-8 characters");
    string(bytes);
    return {};
}

}  // namespace vantor::protocol
