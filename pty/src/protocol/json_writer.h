// Compact JSON writer of the protocol: no blanks, keys in the order written, the protocol's
// string escapes. The whole payload is built in memory before anything is sent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace vantor::protocol {

class JsonWriter {
public:
    JsonWriter() { out_.reserve(256); }

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    // The next member's key; its value follows.
    void key(std::string_view name);

    void string(std::string_view s);
    void u64(uint64_t n);
    void boolean(bool b);
    void null();
    // A path's bytes as a string; fails (writing nothing) when they are not UTF-8.
    Result<> path(const std::filesystem::path& p);

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void before_value();
    void open(char c);
    void close(char c);

    std::string out_;
    std::vector<char> first_;  // per open container: nothing written in it yet
    bool after_key_ = false;
};

// Appends `s` as a JSON string with the protocol's escapes.
void append_json_string(std::string& out, std::string_view s);

}  // namespace vantor::protocol
