/*
 * Scans JSON text in a quick way that reads only simple forms: strings without escapes, unsigned
 * integers without fraction, exponent or leading zero, and the words true and false. Any other
 * form makes a QuickReader method return false without consuming input. The readField overloads
 * then answer quickGiveUp rather than a failure text, leaving such input to the full reader.
 * Unsigned values that overflow or exceed the field's type also give up.
 */
#include "protocol/json_quick.h"

#include <array>
#include <limits>

#include "protocol/debug_text.h"
#include "protocol/json_scan.h"

namespace vantor::protocol {

// Skips only the four JSON whitespace bytes.
void QuickReader::skipWs() {
    size_t i = index_;
    while (i < text_.size()) {
        char c = text_[i];
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
        ++i;
    }
    index_ = i;
}

// Scans to the first byte whose kStringStop entry is 1. The read succeeds only when that byte is
// the closing quote. The name is a view into the text, not a copy.
bool QuickReader::name(std::string_view& out) {
    if (!take('"')) return false;
    size_t i = index_;
    while (i < text_.size() && kStringStop[static_cast<uint8_t>(text_[i])] != 1) ++i;
    if (i == text_.size() || text_[i] != '"') {
        --index_;  // the opening quote: a failed read takes nothing
        return false;
    }
    out = text_.substr(index_, i - index_);
    index_ = i + 1;
    return true;
}

bool QuickReader::string(std::string& out) {
    if (!take('"')) return false;
    size_t i = index_;
    // Collects the other nonzero table entries of the scanned bytes. Only when one appeared is the
    // text validated as UTF-8, so a text whose entries are all 0 skips the check.
    uint8_t seen = 0;
    while (i < text_.size()) {
        uint8_t k = kStringStop[static_cast<uint8_t>(text_[i])];
        if (k == 1) break;
        seen |= k;
        ++i;
    }
    if (i == text_.size() || text_[i] != '"' || (seen != 0 && !isValidUtf8(text_.substr(index_, i - index_)))) {
        --index_;  // the opening quote: a failed read takes nothing
        return false;
    }
    std::string_view s = text_.substr(index_, i - index_);
    out.assign(s);
    index_ = i + 1;
    return true;
}

bool QuickReader::u64(uint64_t& out) {
    skipWs();
    size_t i = index_;
    if (i >= text_.size() || text_[i] < '0' || text_[i] > '9') return false;
    uint64_t v = 0;
    // A leading 0 takes one digit only, so "01" is left with a digit after it and refused below.
    if (text_[i] == '0') {
        ++i;
    } else {
        while (i < text_.size() && text_[i] >= '0' && text_[i] <= '9') {
            const uint64_t d = static_cast<uint64_t>(text_[i] - '0');
            // Overflow gives up. Example: 18446744073709551616 exceeds u64 and returns false.
            if (__builtin_mul_overflow(v, uint64_t(10), &v) || __builtin_add_overflow(v, d, &v)) return false;
            ++i;
        }
    }
    // A fraction, an exponent or a leading zero: the full reader's business.
    if (i < text_.size()) {
        char c = text_[i];
        if (c == '.' || c == 'e' || c == 'E' || (c >= '0' && c <= '9')) return false;
    }
    out = v;
    index_ = i;
    return true;
}

bool QuickReader::literal(std::string_view word) {
    skipWs();
    // substr stops at the end of the text, so a word cut short by the end compares unequal.
    if (text_.substr(index_, word.size()) != word) return false;
    index_ += word.size();
    return true;
}

bool QuickReader::atEnd() {
    skipWs();
    return index_ == text_.size();
}

namespace {

template <class T>
JsonResult<void> readUnsigned(QuickReader& r, T& out) {
    uint64_t v = 0;
    // Out-of-range values give up rather than fail. Example: 65536 for a uint16_t leaves the error
    // text to the full reader.
    if (!r.u64(v) || v > std::numeric_limits<T>::max()) return quickGiveUp();
    out = static_cast<T>(v);
    return {};
}

}  // namespace

JsonResult<void> readField(QuickReader& r, uint16_t& out) { return readUnsigned(r, out); }
JsonResult<void> readField(QuickReader& r, uint32_t& out) { return readUnsigned(r, out); }
JsonResult<void> readField(QuickReader& r, uint64_t& out) { return readUnsigned(r, out); }

JsonResult<void> readField(QuickReader& r, bool& out) {
    if (r.nextIs('t') && r.literal("true")) {
        out = true;
        return {};
    }
    if (r.nextIs('f') && r.literal("false")) {
        out = false;
        return {};
    }
    return quickGiveUp();
}

JsonResult<void> readField(QuickReader& r, std::string& out) {
    if (!r.string(out)) return quickGiveUp();
    return {};
}

JsonResult<void> readField(QuickReader& r, std::filesystem::path& out) {
    std::string s;
    if (!r.string(s)) return quickGiveUp();
    out = std::filesystem::path(std::move(s));
    return {};
}

}  // namespace vantor::protocol
