// Byte streams for layers: a reader interface, a buffered reader that can peek, a file reader,
// a SHA-256 hashing reader and the gzip-aware decompress.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "common/error.h"
#include "common/fs.h"
#include "http/body.h"

namespace kiv::oci {

// The byte-source interface the HTTP bodies also implement.
using http::Reader;

// Reads everything left in r and throws it away.
Result<> drain(Reader& r);

// Reads exactly n bytes; a short stream is "unexpected EOF".
Result<> readFull(Reader& r, char* buf, size_t n);

// A reader over a file descriptor it does not own.
class FdReader : public Reader {
public:
    explicit FdReader(int fd) : fd_(fd) {}
    Result<size_t> read(char* buf, size_t n) override;
private:
    int fd_;
};

// Opens a file for reading (O_CLOEXEC) and reads it.
class FileReader : public Reader {
public:
    static Result<std::unique_ptr<FileReader>> open(const std::string& path);
    Result<size_t> read(char* buf, size_t n) override;
    // The same for a regular file (or a link to one) only: a device or FIFO is refused before any
    // read, and the open never waits for a FIFO's writer.
    static Result<std::unique_ptr<FileReader>> openRegular(const std::string& path);
private:
    Fd fd_;
};

// A reader with a buffer of its own; peek looks ahead without consuming.
class BufReader : public Reader {
public:
    static constexpr size_t kDefaultSize = 65536;
    explicit BufReader(Reader& r, size_t size = kDefaultSize) : r_(r), buf_(size) {}
    Result<size_t> read(char* buf, size_t n) override;
    // Up to n bytes (fewer only at the end of the stream); stays buffered.
    Result<std::string_view> peek(size_t n);
    // Buffered bytes, refilled when empty; empty only at the end of the stream.
    Result<std::string_view> fill();
    void consume(size_t n) { pos_ += n; }
    size_t bufferSize() const { return buf_.size(); }
private:
    Reader& r_;
    std::vector<char> buf_;
    size_t pos_ = 0, end_ = 0;
    bool eof_ = false;
};

// Counts every byte read through it.
class CountingReader : public Reader {
public:
    CountingReader(Reader& r, std::function<void(uint64_t)> read) : r_(r), read_(std::move(read)) {}
    Result<size_t> read(char* buf, size_t n) override;
private:
    Reader& r_;
    std::function<void(uint64_t)> read_;
};

// Feeds every byte read through it into a SHA-256.
class HashingReader : public Reader {
public:
    explicit HashingReader(Reader& r);
    ~HashingReader() override;
    HashingReader(const HashingReader&) = delete;
    HashingReader& operator=(const HashingReader&) = delete;
    Result<size_t> read(char* buf, size_t n) override;
    // "sha256:" and 64 lower-case hex digits of what was read so far; call once, at the end.
    std::string digest();
private:
    Reader& r_;
    EVP_MD_CTX* ctx_;
};

// "sha256:" + hex SHA-256 of data.
std::string sha256Digest(std::string_view data);
// Lower-case hex of data.
std::string hexText(const unsigned char* data, size_t n);

// The uncompressed view of a layer stream and the call that ends it.
class Decompressed : public Reader {
public:
    // The stream's final error, to be called after the last read; a gzip stream is first read to
    // its end, so that every member's CRC and length are checked.
    virtual Result<> close() = 0;
};

// Recognises gzip by its first two bytes (concatenated members read as one stream), refuses zstd,
// and passes anything else through unchanged.
Result<std::unique_ptr<Decompressed>> decompress(Reader& r);

}  // namespace kiv::oci
