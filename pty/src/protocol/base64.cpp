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

namespace {

Error invalidSymbol(size_t offset, uint8_t byte) {
    return Error("Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".");
}

}  // namespace

// The last quad (or the 1 to 3 symbols past the whole quads) is read on its own, since only it may
// hold padding; errors are reported in the order and with the offsets a reader of the whole text
// meets them.
Result<std::vector<uint8_t>> base64Decode(std::string_view text) {
    const auto at = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    const size_t rem = text.size() % 4;
    // A single stray symbol past the last quad (a line feed, say) is named before anything else.
    if (rem == 1 && at(text.size() - 1) != '=' && kValues[at(text.size() - 1)] < 0)
        return std::unexpected(invalidSymbol(text.size() - 1, at(text.size() - 1)));
    size_t whole = text.size() - rem;
    if (rem == 0 && whole >= 4) whole -= 4;

    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3 + 3);
    for (size_t i = 0; i < whole; i += 4) {
        uint32_t n = 0;
        for (size_t k = 0; k < 4; ++k) {
            const int8_t v = kValues[at(i + k)];
            if (v < 0) return std::unexpected(invalidSymbol(i + k, at(i + k)));
            n = n << 6 | uint32_t(v);
        }
        out.push_back(uint8_t(n >> 16));
        out.push_back(uint8_t(n >> 8));
        out.push_back(uint8_t(n));
    }

    uint8_t morsels[4] = {};
    size_t count = 0, padding = 0, firstPad = 0;
    uint8_t lastSymbol = 0;
    for (size_t k = 0; whole + k < text.size(); ++k) {
        const uint8_t b = at(whole + k);
        if (b == '=') {
            if (k < 2) return std::unexpected(invalidSymbol(whole + k, b));  // padding after 0 or 1 symbols
            if (padding++ == 0) firstPad = k;
            continue;
        }
        if (padding > 0) return std::unexpected(invalidSymbol(whole + firstPad, '='));  // a symbol after padding
        const int8_t v = kValues[b];
        if (v < 0) return std::unexpected(invalidSymbol(whole + k, b));
        lastSymbol = b;
        morsels[count++] = uint8_t(v);
    }
    if (!text.empty() && count < 2) return fail("Invalid input length: " + std::to_string(whole + count));
    if ((padding + count) % 4 != 0) return fail("Invalid padding");

    const size_t bytes = count * 6 / 8;
    const uint32_t n = uint32_t(morsels[0]) << 26 | uint32_t(morsels[1]) << 20 | uint32_t(morsels[2]) << 14 |
                       uint32_t(morsels[3]) << 8;
    // Bits of the last symbol that carry no data must be zero, or two texts would decode alike.
    if (n & (~0u >> (bytes * 8)))
        return fail("Invalid last symbol " + std::to_string(lastSymbol) + ", offset " +
                    std::to_string(whole + count - 1) + ".");
    for (size_t k = 0; k < bytes; ++k) out.push_back(uint8_t(n >> (24 - 8 * k)));
    return out;
}

}  // namespace vantor::protocol
