#include "service/unicode_space.h"

#include <cstdint>

#include "common/text.h"

namespace vantor::service {

namespace {

bool isWhiteSpace(uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point starting at `i` (its length in `len`); 0xFFFFFFFF for a malformed one.
uint32_t decodeAt(std::string_view s, size_t i, size_t& len) {
    auto step = kiv::decodeUTF8(s, i);
    len = step.len;
    return step.len ? uint32_t(step.rune) : 0xFFFFFFFF;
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
