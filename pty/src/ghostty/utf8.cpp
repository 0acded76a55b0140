#include "ghostty/utf8.h"

#include <optional>

namespace vantor::ghostty {

namespace {

struct Utf8Fault {
    size_t valid_up_to;
    std::optional<size_t> error_len;  // none: the input ends inside a sequence
};

bool continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// Finds the first invalid sequence at or after `from`; its length follows the maximal-subpart rule.
std::optional<Utf8Fault> first_fault(std::span<const uint8_t> v, size_t from) {
    size_t i = from;
    const size_t n = v.size();
    while (i < n) {
        uint8_t first = v[i];
        if (first < 0x80) {
            ++i;
            continue;
        }
        size_t start = i;
        auto at = [&](size_t k) -> std::optional<uint8_t> {
            if (start + k >= n) return std::nullopt;
            return v[start + k];
        };
        size_t width = first >= 0xC2 && first <= 0xDF ? 2 : first >= 0xE0 && first <= 0xEF ? 3 : first >= 0xF0 && first <= 0xF4 ? 4 : 0;
        if (width == 0) return Utf8Fault{start, 1};
        auto b1 = at(1);
        if (!b1) return Utf8Fault{start, std::nullopt};
        bool second_ok;
        if (width == 2) {
            second_ok = continuation(*b1);
        } else if (width == 3) {
            second_ok = (first == 0xE0 && *b1 >= 0xA0 && *b1 <= 0xBF) || (first >= 0xE1 && first <= 0xEC && continuation(*b1)) ||
                        (first == 0xED && *b1 >= 0x80 && *b1 <= 0x9F) || (first >= 0xEE && continuation(*b1));
        } else {
            second_ok = (first == 0xF0 && *b1 >= 0x90 && *b1 <= 0xBF) || (first >= 0xF1 && first <= 0xF3 && continuation(*b1)) ||
                        (first == 0xF4 && *b1 >= 0x80 && *b1 <= 0x8F);
        }
        if (!second_ok) return Utf8Fault{start, 1};
        for (size_t k = 2; k < width; ++k) {
            auto b = at(k);
            if (!b) return Utf8Fault{start, std::nullopt};
            if (!continuation(*b)) return Utf8Fault{start, k};
        }
        i = start + width;
    }
    return std::nullopt;
}

}  // namespace

Result<void> check_utf8(std::span<const uint8_t> bytes) {
    auto f = first_fault(bytes, 0);
    if (!f) return {};
    if (f->error_len)
        return fail("invalid utf-8 sequence of " + std::to_string(*f->error_len) + " bytes from index " +
                    std::to_string(f->valid_up_to));
    return fail("incomplete utf-8 byte sequence from index " + std::to_string(f->valid_up_to));
}

std::string utf8_lossy(std::span<const uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t pos = 0;
    for (;;) {
        auto f = first_fault(bytes, pos);
        size_t good_end = f ? f->valid_up_to : bytes.size();
        out.append(reinterpret_cast<const char*>(bytes.data()) + pos, good_end - pos);
        if (!f) break;
        out += "\xEF\xBF\xBD";
        if (!f->error_len) break;
        pos = good_end + *f->error_len;
    }
    return out;
}

}  // namespace vantor::ghostty
