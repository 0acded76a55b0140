// UTF-8 checks with the texts and replacement rules the protocol's clients see.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "error.h"

namespace vantor::ghostty {

// Ok, or "invalid utf-8 sequence of N bytes from index I" / "incomplete utf-8 byte sequence from index I".
Result<void> checkUtf8(std::span<const uint8_t> bytes);
// Each invalid sequence becomes U+FFFD.
std::string utf8Lossy(std::span<const uint8_t> bytes);

}  // namespace vantor::ghostty
