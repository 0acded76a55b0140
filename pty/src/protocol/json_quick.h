// A quick reader for frames in the shape our own writer gives them: objects with known keys, plain
// non-negative integers, strings without escapes. It builds no tree and composes no failure text:
// on anything else it gives up, and the caller reads the frame again with the full reader, whose
// failure texts and positions are the contract. Whatever it accepts, the full reader would read to
// the same value, so only the speed differs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/json_value.h"

namespace vantor::protocol {

class QuickReader {
public:
    explicit QuickReader(std::string_view text) : text_(text) {}

    // Skips blanks; true when the next byte is `c`, which is then taken.
    bool take(char c) {
        if (!nextIs(c)) return false;
        ++index_;
        return true;
    }
    // Skips blanks; true when the next byte is `c` (not taken).
    bool nextIs(char c) {
        if (index_ < text_.size() && text_[index_] == c) return true;  // the compact case
        skipWs();
        return index_ < text_.size() && text_[index_] == c;
    }
    // A string without escapes, as a view into the text, for comparing with our ASCII names (so
    // never checked as UTF-8).
    bool name(std::string_view& out);
    // A key (a name) and the colon after it; takes nothing when they don't come next.
    bool key(std::string_view& out) {
        const size_t start = index_;
        if (name(out) && take(':')) return true;
        index_ = start;
        return false;
    }
    // Takes the key `expected` (plain ASCII, no quote or backslash) and its colon when they come
    // next; otherwise takes nothing, so that the caller's other way starts from the same place.
    bool keyIs(std::string_view expected) {
        if (!nextIs('"')) return false;
        const size_t n = expected.size();
        if (text_.size() - index_ < n + 2 || text_[index_ + 1 + n] != '"') return false;
        const char* at = text_.data() + index_ + 1;
        for (size_t i = 0; i < n; ++i)  // keys are short: a loop beats a call of memcmp
            if (at[i] != expected[i]) return false;
        const size_t start = index_;
        index_ += n + 2;
        if (take(':')) return true;
        index_ = start;
        return false;
    }
    bool string(std::string& out);
    bool u64(uint64_t& out);
    bool literal(std::string_view word);  // null, true, false
    // Only blanks remain.
    bool atEnd();

private:
    void skipWs();

    std::string_view text_;
    size_t index_ = 0;
};

// Reading a value gives up with this (its text is never shown).
inline JsonResult<void> quickGiveUp() { return std::unexpected(JsonError{}); }

JsonResult<void> readField(QuickReader& r, uint16_t& out);
JsonResult<void> readField(QuickReader& r, uint32_t& out);
JsonResult<void> readField(QuickReader& r, uint64_t& out);
JsonResult<void> readField(QuickReader& r, bool& out);
JsonResult<void> readField(QuickReader& r, std::string& out);
JsonResult<void> readField(QuickReader& r, std::filesystem::path& out);

template <class T>
JsonResult<void> readField(QuickReader& r, std::vector<T>& out) {
    if (!r.take('[')) return quickGiveUp();
    out.clear();
    if (r.take(']')) return {};
    do {
        if (auto f = readField(r, out.emplace_back()); !f) return f;
    } while (r.take(','));
    if (!r.take(']')) return quickGiveUp();
    return {};
}

template <class T>
JsonResult<void> readField(QuickReader& r, std::optional<T>& out) {
    if (r.nextIs('n')) {
        if (!r.literal("null")) return quickGiveUp();
        out.reset();
        return {};
    }
    T item{};
    if (auto f = readField(r, item); !f) return f;
    out = std::move(item);
    return {};
}

// The members of an object whose opening brace (and, when `first` is false, some members before
// these) were taken: every key known and once, every required field present, then the closing brace.
template <class F>
JsonResult<void> readQuickMembers(QuickReader& r, std::span<const std::string_view> keys, uint32_t optionalMask,
                                    bool first, F&& readFieldK) {
    uint64_t present = 0;
    if (!(first && r.take('}'))) {
        if (first || r.take(',')) {
            size_t guess = 0;  // our writer's order: the next key in declaration order
            do {
                size_t k = 0;
                if (guess < keys.size() && r.keyIs(keys[guess])) {
                    k = guess;
                } else {
                    std::string_view name;
                    if (!r.key(name)) return quickGiveUp();
                    while (k < keys.size() && keys[k] != name) ++k;
                }
                if (k == keys.size() || (present >> k & 1)) return quickGiveUp();
                guess = k + 1;
                if (auto f = readFieldK(k); !f) return f;
                present |= uint64_t(1) << k;
            } while (r.take(','));
        }
        if (!r.take('}')) return quickGiveUp();
    }
    for (size_t k = 0; k < keys.size(); ++k)
        if (!(present >> k & 1) && !(optionalMask >> k & 1)) return quickGiveUp();
    return {};
}

// A struct variant's fields after its tag, as readVariantRecord of the tree reads them:
// `fields(out, k, reader)` reads field k into `out`.
template <class T, class F>
JsonResult<T> readVariantRecord(QuickReader& r, std::string_view /*expected*/, std::span<const std::string_view> keys,
                                  uint32_t optionalMask, F fields) {
    T out{};
    auto f = readQuickMembers(r, keys, optionalMask, false, [&](size_t k) { return fields(out, k, r); });
    if (!f) return std::unexpected(f.error());
    return out;
}

// A variant without fields: nothing after its tag.
inline JsonResult<void> readUnitVariant(QuickReader& r) {
    return readQuickMembers(r, {}, 0, false, [](size_t) { return quickGiveUp(); });
}

}  // namespace vantor::protocol
