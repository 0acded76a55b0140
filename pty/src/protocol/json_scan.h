// Byte classes shared by the JSON readers' string scans.
#pragma once

#include <array>
#include <cstdint>

namespace vantor::protocol {

// Bytes a string scan stops at: 1 for the quote, backslash and control characters, 2 for bytes
// above ASCII (which only mark the string for the UTF-8 check).
inline constexpr std::array<uint8_t, 256> kStringStop = [] {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 1;
    t['"'] = 1;
    t['\\'] = 1;
    for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
    return t;
}();

}  // namespace vantor::protocol
