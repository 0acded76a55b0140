#include "protocol/debug_text.h"

#include "common/text.h"

namespace vantor::protocol {

// Returns 0 for a byte that starts no valid sequence, leaving cp untouched.
size_t utf8Decode(std::string_view s, size_t i, uint32_t& cp) {
    auto step = kiv::decodeUTF8(s, i);
    if (step.len) cp = step.rune;
    return step.len;
}

bool isValidUtf8(std::string_view s) { return kiv::isValidUTF8(s); }

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

std::string debugQuoted(std::string_view s, bool escapeSingleQuote) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (size_t i = 0; i < s.size();) {
        uint32_t cp;
        size_t len = utf8Decode(s, i, cp);
        // An invalid byte is written in uppercase hex and skipped alone, so decoding resumes at
        // the next byte.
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
            // Only the path form escapes the single quote.
            if (escapeSingleQuote) out += '\\';
            out += '\'';
            break;
        default:
            if (debugEscapesCodePoint(cp)) {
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
                // The original bytes of the code point are copied unchanged.
                out.append(s.substr(i, len));
            }
        }
        i += len;
    }
    out += '"';
    return out;
}

}  // namespace

std::string debugText(std::string_view text) { return debugQuoted(text, false); }
std::string debugPath(std::string_view bytes) { return debugQuoted(bytes, true); }

}  // namespace vantor::protocol
