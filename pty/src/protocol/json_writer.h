// Compact JSON writer of the protocol: no blanks, keys in the order written, the protocol's
// string escapes. The whole payload is built in memory before anything is sent.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace vantor::protocol {

class JsonWriter {
public:
    JsonWriter() { out_.resize(256); }

    void beginObject() { open('{'); }
    void endObject() { close('}'); }
    void beginArray() { open('['); }
    void endArray() { close(']'); }
    // The next member's key; its value follows.
    void key(std::string_view name);

    void string(std::string_view s);
    void u64(uint64_t n);
    void boolean(bool b);
    void null();
    // A path's bytes as a string; fails (writing nothing) when they are not UTF-8.
    Result<> path(const std::filesystem::path& p);

    const std::string& text() const {
        out_.resize(len_);
        return out_;
    }
    std::string take() {
        out_.resize(len_);
        len_ = 0;
        return std::move(out_);
    }

private:
    void beforeValue();
    void open(char c);
    void close(char c);
    void quoted(std::string_view s, char lead = 0, char trail = 0);

    // Room for `n` more bytes at the end of the text, which now counts them.
    [[gnu::always_inline]] char* extend(size_t n) {
        if (out_.size() - len_ < n) out_.resize(std::max(out_.size() * 2, len_ + n));
        char* p = out_.data() + len_;
        len_ += n;
        return p;
    }
    void put(char c) { *extend(1) = c; }
    void put(std::string_view s) {
        if (!s.empty()) std::memcpy(extend(s.size()), s.data(), s.size());
    }

    // The text is written into a string kept longer than it (zero-filled growth costs less than
    // the bookkeeping of an append per piece); `len_` bytes of it are the text.
    mutable std::string out_;
    size_t len_ = 0;
    std::vector<char> first_;  // per open container: nothing written in it yet
    bool afterKey_ = false;
};

// Appends `s` as a JSON string with the protocol's escapes.
void appendJsonString(std::string& out, std::string_view s);

// One object member, key and value; an empty optional is written as null.
inline void putString(JsonWriter& w, std::string_view key, std::string_view v) {
    w.key(key);
    w.string(v);
}
inline void putU64(JsonWriter& w, std::string_view key, uint64_t v) {
    w.key(key);
    w.u64(v);
}
inline void putBool(JsonWriter& w, std::string_view key, bool v) {
    w.key(key);
    w.boolean(v);
}
inline void putOptionalString(JsonWriter& w, std::string_view key, const std::optional<std::string>& v) {
    w.key(key);
    if (v)
        w.string(*v);
    else
        w.null();
}
template <class T>
void putOptionalU64(JsonWriter& w, std::string_view key, const std::optional<T>& v) {
    w.key(key);
    if (v)
        w.u64(*v);
    else
        w.null();
}
inline void putStringList(JsonWriter& w, std::string_view key, const std::vector<std::string>& items) {
    w.key(key);
    w.beginArray();
    for (const auto& item : items) w.string(item);
    w.endArray();
}

}  // namespace vantor::protocol
