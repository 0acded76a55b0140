// Standard Base64 with padding for the protocol's byte fields. The decoder is strict: one encoding
// per byte string, so non-canonical padding and stray trailing bits are refused.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace vantor::protocol {

std::string base64Encode(std::span<const uint8_t> data);
inline std::string base64Encode(std::string_view text) {
    return base64Encode(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}
// Fails with "Invalid symbol N, offset I.", "Invalid last symbol N, offset I.", "Invalid padding"
// or "Invalid input length".
Result<std::vector<uint8_t>> base64Decode(std::string_view text);

}  // namespace vantor::protocol
