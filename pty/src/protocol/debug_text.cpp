#include "protocol/debug_text.h"

namespace vantor::protocol {

size_t utf8_decode(std::string_view s, size_t i, uint32_t& cp) {
    auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    size_t n = s.size();
    uint8_t c = b(i);
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    auto cont = [&](size_t k) { return k < n && (b(k) & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) {
        if (!cont(i + 1)) return 0;
        cp = (uint32_t(c & 0x1F) << 6) | (b(i + 1) & 0x3F);
        return 2;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(i + 1) || !cont(i + 2)) return 0;
        uint8_t c1 = b(i + 1);
        if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F)) return 0;  // overlong, surrogate
        cp = (uint32_t(c & 0x0F) << 12) | (uint32_t(c1 & 0x3F) << 6) | (b(i + 2) & 0x3F);
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
        uint8_t c1 = b(i + 1);
        if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F)) return 0;
        cp = (uint32_t(c & 0x07) << 18) | (uint32_t(c1 & 0x3F) << 12) | (uint32_t(b(i + 2) & 0x3F) << 6) |
             (b(i + 3) & 0x3F);
        return 4;
    }
    return 0;
}

bool is_valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        if (static_cast<uint8_t>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        uint32_t cp;
        size_t len = utf8_decode(s, i, cp);
        if (!len) return false;
        i += len;
    }
    return true;
}

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

std::string debug_quoted(std::string_view s, bool escape_single_quote) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (size_t i = 0; i < s.size();) {
        uint32_t cp;
        size_t len = utf8_decode(s, i, cp);
        if (!len) {
            uint8_t byte = static_cast<uint8_t>(s[i]);
            out += "\\x";
            out += kUpperHex[byte >> 4];
            out += kUpperHex[byte & 15];
            ++i;
            continue;
        }
        switch (cp) {
        case '\0': out += "\\0"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\'':
            if (escape_single_quote) out += '\\';
            out += '\'';
            break;
        default:
            if (debug_escapes_code_point(cp)) {
                out += "\\u{";
                char digits[8];
                int n = 0;
                do {
                    digits[n++] = kLowerHex[cp & 15];
                    cp >>= 4;
                } while (cp);
                while (n) out += digits[--n];
                out += '}';
            } else {
                out.append(s.substr(i, len));
            }
        }
        i += len;
    }
    out += '"';
    return out;
}

}  // namespace

std::string debug_text(std::string_view text) { return debug_quoted(text, false); }
std::string debug_path(std::string_view bytes) { return debug_quoted(bytes, true); }

}  // namespace vantor::protocol
