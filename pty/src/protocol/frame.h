// Frames on a connected stream socket: a 4-byte big-endian length and the payload; output frames
// carry a chunk of terminal output with its offsets. The functions neither close the socket nor
// change its options, and keep no state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "error.h"

namespace vantor::protocol {

inline constexpr size_t kMaxFrameBytes = 8388608;
inline constexpr size_t kOutputFrameHeaderBytes = 17;  // marker 0x00, start and end offsets

// Reads one whole frame. The announced length is checked against the limit before anything is
// allocated; a peer that closes inside a frame gives "failed to fill whole buffer".
Result<std::vector<uint8_t>> readFrame(int fd);

// A frame's payload as text, for the JSON reader.
inline std::string_view payloadText(const std::vector<uint8_t>& payload) {
    return {reinterpret_cast<const char*>(payload.data()), payload.size()};
}

// Writes one frame; a payload over the limit fails before anything is sent.
Result<> writeFrame(int fd, std::string_view payload);

// Writes one output frame: marker 0x00, start and end offsets as big-endian u64, the data.
Result<> writeOutputFrame(int fd, uint64_t startOffset, uint64_t endOffset, std::span<const uint8_t> data);

}  // namespace vantor::protocol
