#include "service/unicode_space.h"

#include <cstdint>

namespace vantor::service {

namespace {

bool isWhiteSpace(uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point starting at `i` (its length in `len`); 0xFFFFFFFF for a malformed one.
uint32_t decodeAt(std::string_view s, size_t i, size_t& len) {
    const auto b = static_cast<uint8_t>(s[i]);
    len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return 0xFFFFFFFF;
    uint32_t c = len == 1 ? b : b & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
        const auto cont = static_cast<uint8_t>(s[i + k]);
        if ((cont & 0xC0) != 0x80) return 0xFFFFFFFF;
        c = (c << 6) | (cont & 0x3F);
    }
    return c;
}

// The length of the white-space code point that ends at `end`, or 0.
size_t spaceBefore(std::string_view s, size_t end) {
    for (size_t len = 1; len <= 3 && len <= end; ++len) {
        size_t got = 0;
        if (decodeAt(s, end - len, got) != 0xFFFFFFFF && got == len && isWhiteSpace(decodeAt(s, end - len, got)))
            return len;
    }
    return 0;
}

}  // namespace

std::string_view trimUnicodeSpace(std::string_view text) {
    size_t start = 0;
    while (start < text.size()) {
        size_t len = 0;
        if (!isWhiteSpace(decodeAt(text, start, len))) break;
        start += len;
    }
    size_t end = text.size();
    while (end > start) {
        const size_t len = spaceBefore(text, end);
        if (len == 0) break;
        end -= len;
    }
    return text.substr(start, end - start);
}

}  // namespace vantor::service
