/*
 * Validates and lossily decodes UTF-8 with one scan, firstFault, which steps over ASCII bytes,
 * passes other bytes to kiv::decodeUTF8 and stops at the first sequence it rejects. checkUtf8
 * turns that fault into an error text. utf8Lossy copies each valid run, writes one U+FFFD per
 * fault and resumes after the faulty bytes.
 */
#include "ghostty/utf8.h"

#include <optional>

#include "common/text.h"

namespace vantor::ghostty {

namespace {

struct Utf8Fault {
    size_t validUpTo;
    std::optional<size_t> errorLen;  // none: the input ends inside a sequence
};

// Finds the first invalid sequence at or after `from`; its length follows the maximal-subpart rule.
std::optional<Utf8Fault> firstFault(std::span<const uint8_t> v, size_t from) {
    std::string_view s(reinterpret_cast<const char*>(v.data()), v.size());
    for (size_t i = from; i < s.size();) {
        if (static_cast<uint8_t>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        auto step = kiv::decodeUTF8(s, i);
        if (step.len) {
            i += step.len;
            continue;
        }
        if (step.incomplete) return Utf8Fault{i, std::nullopt};
        return Utf8Fault{i, step.bad};
    }
    return std::nullopt;
}

}  // namespace

Result<void> checkUtf8(std::span<const uint8_t> bytes) {
    auto f = firstFault(bytes, 0);
    if (!f) return {};
    if (f->errorLen)
        return fail("invalid utf-8 sequence of " + std::to_string(*f->errorLen) + " bytes from index " +
                    std::to_string(f->validUpTo));
    return fail("incomplete utf-8 byte sequence from index " + std::to_string(f->validUpTo));
}

std::string utf8Lossy(std::span<const uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t pos = 0;
    for (;;) {
        auto f = firstFault(bytes, pos);
        size_t goodEnd = f ? f->validUpTo : bytes.size();
        out.append(reinterpret_cast<const char*>(bytes.data()) + pos, goodEnd - pos);
        if (!f) break;
        out += "\xEF\xBF\xBD";
        // Input that ends inside a sequence gets one replacement for the whole tail and stops, so
        // ab followed by E2 82 becomes ab plus one U+FFFD.
        if (!f->errorLen) break;
        // Resuming errorLen bytes past the fault makes a 2-byte bad prefix cost one replacement,
        // not two.
        pos = goodEnd + *f->errorLen;
    }
    return out;
}

}  // namespace vantor::ghostty
