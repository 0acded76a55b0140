// Frames: one kind byte, the payload length (unsigned 32-bit big-endian), the payload of at most MaxFrame bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "proto/reader.h"

namespace proto {

inline constexpr uint32_t MaxFrame = 1 << 20;

inline constexpr uint8_t KindData = 'd';
inline constexpr uint8_t KindStdout = 'o';
inline constexpr uint8_t KindStderr = 'e';
inline constexpr uint8_t KindError = 'E';
inline constexpr uint8_t KindExit = 'x';
inline constexpr uint8_t KindStdin = 'i';
inline constexpr uint8_t KindCloseStdin = 'c';
inline constexpr uint8_t KindSignal = 's';

// Writes the payload as one or more frames of the kind: payloads over MaxFrame go out as
// consecutive MaxFrame frames and one last frame with the rest; an empty payload is one empty frame.
// Sockets are written with MSG_NOSIGNAL. Callers sharing a descriptor hold one lock around each call.
Result<> WriteFrame(int fd, uint8_t kind, std::string_view payload);

struct Frame {
    uint8_t kind = 0;
    // In the caller's buffer when it was large enough, else in `owned`. Valid until the buffer is reused.
    std::string_view payload;
    std::unique_ptr<char[]> owned;
};

// Reads one frame. A length above MaxFrame fails with "frame too large: N" before any payload is read;
// the stream is out of step afterwards.
Result<Frame> ReadFrame(Reader& r, std::span<char> buf);

// One frame of the kind whose payload is the next n bytes of the pipe (n <= MaxFrame, all of them
// already in the pipe, which only the caller reads). The payload moves from the pipe to the socket
// without a copy through this process where the kernel allows it, else through a buffer.
Result<> spliceFrame(int sock, uint8_t kind, int pipeFd, size_t n);

// Every byte, retrying short writes; MSG_NOSIGNAL on sockets.
Result<> writeFull(int fd, std::string_view a, std::string_view b = {});

}  // namespace proto
