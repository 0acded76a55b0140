// A buffered reader over one descriptor: the request line and every frame of a connection go
// through the same one, so bytes that arrived together with the line are not lost.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"

namespace proto {

using kiv::Error;
using kiv::Result;

// The error text of a stream that ended before any byte of the wanted item.
inline constexpr const char* kEOFText = "EOF";
// The error text of a stream that ended inside an item.
inline constexpr const char* kUnexpectedEOFText = "unexpected EOF";

inline bool isEOF(const Error& e) { return e.kind == kiv::ErrorKind::EndOfStream; }

class Reader {
public:
    // The descriptor stays owned by the caller.
    explicit Reader(int fd, size_t size = 64 * 1024);

    int fd() const { return fd_; }
    size_t size() const { return cap_; }
    // Bytes read from the descriptor and not yet handed out.
    size_t buffered() const { return w_ - r_; }

    // Reads after the deadline fail with "... i/o timeout"; nullopt clears it.
    void setDeadline(std::optional<std::chrono::steady_clock::time_point> d) { deadline_ = d; }

    // Up to n bytes: what is buffered, else one read (straight into dst when n is at least the buffer size).
    // 0 bytes only at the end of the stream, reported as EOF.
    Result<size_t> readSome(char* dst, size_t n);

    // Exactly n bytes; EOF when the stream ends before the first, "unexpected EOF" inside.
    Result<> readFull(char* dst, size_t n);

    // The next piece of buffered data up to and including '\n' (or the whole buffer when no newline
    // is in it); refills once when empty. The view is valid until the next call.
    Result<std::string_view> readSlice(bool& complete);

private:
    Result<size_t> fill(char* dst, size_t n);
    Error readError(int err) const;

    int fd_;
    size_t cap_;
    std::unique_ptr<char[]> buf_;
    size_t r_ = 0, w_ = 0;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
};

}  // namespace proto
