#include "protocol/base64.h"

#include <array>

namespace vantor::protocol {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> kValues = [] {
    std::array<int8_t, 256> v{};
    v.fill(-1);
    for (int i = 0; i < 64; ++i) v[static_cast<uint8_t>(kAlphabet[i])] = int8_t(i);
    return v;
}();

}  // namespace

std::string base64Encode(std::span<const uint8_t> data) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        uint32_t n = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
        out += kAlphabet[n >> 18];
        out += kAlphabet[n >> 12 & 63];
        out += kAlphabet[n >> 6 & 63];
        out += kAlphabet[n & 63];
    }
    const size_t rest = data.size() - i;
    if (rest) {
        uint32_t n = uint32_t(data[i]) << 16 | (rest == 2 ? uint32_t(data[i + 1]) << 8 : 0);
        out += kAlphabet[n >> 18];
        out += kAlphabet[n >> 12 & 63];
        out += rest == 2 ? kAlphabet[n >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

Result<std::vector<uint8_t>> base64Decode(std::string_view text) {
    size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    const std::string_view body = text.substr(0, text.size() - padding);
    for (size_t i = 0; i < body.size(); ++i) {
        if (kValues[static_cast<uint8_t>(body[i])] < 0) {
            if (body[i] == '=') return fail("Invalid padding");
            return fail("Invalid symbol " + std::to_string(static_cast<uint8_t>(body[i])) + ", offset " +
                        std::to_string(i) + ".");
        }
    }
    if (text.size() % 4 != 0) return fail("Invalid input length");
    if (body.size() % 4 == 1) return fail("Invalid input length");

    std::vector<uint8_t> out;
    out.reserve(body.size() / 4 * 3 + 2);
    uint32_t acc = 0;
    int bits = 0;
    for (char c : body) {
        acc = (acc << 6 | uint32_t(kValues[static_cast<uint8_t>(c)])) & 0xffffff;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(uint8_t(acc >> bits));
        }
    }
    // Leftover bits of the last symbol must be zero, or two texts would decode to the same bytes.
    if (bits && (acc & ((1u << bits) - 1))) {
        const size_t last = body.size() - 1;
        return fail("Invalid last symbol " + std::to_string(static_cast<uint8_t>(body[last])) + ", offset " +
                    std::to_string(last) + ".");
    }
    return out;
}

}  // namespace vantor::protocol
