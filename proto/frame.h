// Frames: one kind byte, the payload length (unsigned 32-bit big-endian), the payload of at most kMaxFrame bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "proto/reader.h"

namespace proto {

inline constexpr uint32_t kMaxFrame = 1 << 20;

inline constexpr uint8_t kKindData = 'd';
inline constexpr uint8_t kKindStdout = 'o';
inline constexpr uint8_t kKindStderr = 'e';
inline constexpr uint8_t kKindError = 'E';
inline constexpr uint8_t kKindExit = 'x';
inline constexpr uint8_t kKindStdin = 'i';
inline constexpr uint8_t kKindCloseStdin = 'c';
inline constexpr uint8_t kKindSignal = 's';

// Writes the payload as one or more frames of the kind: payloads over kMaxFrame go out as
// consecutive kMaxFrame frames and one last frame with the rest; an empty payload is one empty frame.
// Sockets are written with MSG_NOSIGNAL. Callers sharing a descriptor hold one lock around each call.
Result<> writeFrame(int fd, uint8_t kind, std::string_view payload);

struct Frame {
    uint8_t kind = 0;
    // In the caller's buffer when it was large enough, else in `owned`. Valid until the buffer is reused.
    std::string_view payload;
    std::unique_ptr<char[]> owned;
};

// Reads one frame. A length above kMaxFrame fails with "frame too large: N" before any payload is read;
// the stream is out of step afterwards.
Result<Frame> readFrame(Reader& r, std::span<char> buf);

// One frame of the kind whose payload is the next n bytes of the pipe (n <= kMaxFrame, all of them
// already in the pipe, which only the caller reads). The payload moves from the pipe to the socket
// without a copy through this process where the kernel allows it, else through a buffer.
Result<> spliceFrame(int sock, uint8_t kind, int pipeFd, size_t n);

// Every byte, retrying short writes; MSG_NOSIGNAL on sockets.
Result<> writeFull(int fd, std::string_view a, std::string_view b = {});

}  // namespace proto
