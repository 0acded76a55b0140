/*
 * Reads a body into memory in steps of at most 64 KiB, never asking for more than the room left
 * under the limit.
 */
#include "http/body.h"

#include <algorithm>

namespace kiv::http {

Result<> readAtMost(Reader& r, size_t limit, std::string& out) {
    constexpr size_t kChunk = 64 * 1024;
    const size_t start = out.size();
    while (out.size() - start < limit) {
        size_t want = std::min(kChunk, limit - (out.size() - start));
        size_t at = out.size();
        out.resize(at + want);
        auto n = r.read(out.data() + at, want);
        // Shrinks back to the bytes really read, or none on error, so out never keeps unread
        // filler.
        out.resize(at + (n ? *n : 0));
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
    }
    return {};
}

}  // namespace kiv::http
