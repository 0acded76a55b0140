// The request line: one JSON object ended by "\n", at most kMaxRequestLine bytes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "proto/reader.h"

namespace proto {

inline constexpr int kProtocolVersion = 1;
inline constexpr size_t kMaxRequestLine = 16 << 20;

struct Request {
    int64_t v = 0;
    std::string token;
    std::string op;
    std::vector<std::string> argv;
    std::string cwd;
    std::map<std::string, std::string> env;
    std::vector<std::string> paths;
    int64_t wait = 0;
    bool root = false;
    int64_t port = 0;
};

// One line of at most limit bytes without its end of line; a "\r" before the "\n" is dropped.
// Fails with "request line too long" as soon as the line grows past the limit.
Result<std::string> readLine(Reader& r, size_t limit);

// Reads and checks the request line: length, JSON ("bad request: ..."), version, token ("unauthorized").
Result<Request> readRequest(Reader& r, const std::string& token);

// The compact JSON of the request line (with V = 1), without the "\n".
std::string encodeRequest(Request req);

// Writes the request line with one write call.
Result<> writeRequest(int fd, const Request& req);

// Decodes a request line's JSON (no version or token checks).
Result<Request> decodeRequest(std::string_view line);

// Equality in constant time for a given length.
bool tokenEqual(std::string_view want, std::string_view got);

}  // namespace proto
