/*
 * Keeps the newest limit bytes of a terminal's output in a ring buffer that grows on demand. Two
 * stream offsets are tracked: tail_, the total bytes ever appended, and head_, the offset of the
 * oldest kept byte, so head_ + len_ == tail_. The ring starts small and doubles, up to limit, as
 * output arrives. sliceOutputHistory turns a requested stream offset into a ReplaySlice by
 * translating it into a ring position for copyFrom.
 */
#include "service/output_history.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

namespace vantor::service {

OutputHistory::OutputHistory(uint64_t limit) : limit_(limit) {
    // The capacity starts at min(limit, kHistoryInitialCapacity), so a small limit never allocates
    // more than it can use.
    ring_.resize(static_cast<size_t>(std::min(limit, kHistoryInitialCapacity)));
}

void OutputHistory::append(std::span<const uint8_t> data) {
    const uint64_t n = data.size();
    // Saturates at the uint64 maximum rather than wrapping, keeping offsets monotonic.
    tail_ = tail_ > std::numeric_limits<uint64_t>::max() - n ? std::numeric_limits<uint64_t>::max() : tail_ + n;
    // With limit 0 nothing is kept, and head follows tail, so every earlier offset reads as
    // truncated.
    if (limit_ == 0) {
        start_ = len_ = 0;
        head_ = tail_;
        return;
    }
    // Only the newest `limit` bytes can survive, so older ones are dropped before copying.
    if (n >= limit_) {
        data = data.subspan(static_cast<size_t>(n - limit_));
        dropFront(len_);
    } else if (len_ + n > limit_) {
        // Example: limit 8 holding "abcdefgh" and appending "ij" drops 2, leaving "cdefgh" before
        // the copy.
        dropFront(static_cast<size_t>(len_ + n - limit_));
    }
    reserve(len_ + data.size());
    size_t cap = ring_.size();
    size_t pos = (start_ + len_) % cap;
    // The copy may wrap: first fills up to the ring's end, and the rest starts at index 0.
    size_t first = std::min(data.size(), cap - pos);
    std::memcpy(ring_.data() + pos, data.data(), first);
    std::memcpy(ring_.data(), data.data() + first, data.size() - first);
    len_ += data.size();
    head_ = tail_ >= len_ ? tail_ - len_ : 0;
}

void OutputHistory::dropFront(size_t n) {
    if (n >= len_) {
        start_ = len_ = 0;
        return;
    }
    start_ = (start_ + n) % ring_.size();
    len_ -= n;
}

void OutputHistory::reserve(size_t need) {
    if (need <= ring_.size()) return;
    // Doubles, or jumps straight to need, but never past limit. append has already trimmed, so
    // need never exceeds limit. Example: ring 4, need 5, limit 100 gives 8.
    size_t cap = std::max(need, ring_.size() * 2);
    cap = static_cast<size_t>(std::min<uint64_t>(cap, limit_));
    std::vector<uint8_t> grown(cap);
    // Straight from the ring into its place: no intermediate copy of what is kept.
    const size_t first = std::min(len_, ring_.size() - start_);
    std::memcpy(grown.data(), ring_.data() + start_, first);
    std::memcpy(grown.data() + first, ring_.data(), len_ - first);
    ring_.swap(grown);
    // The kept bytes now start at index 0 of the new ring.
    start_ = 0;
}

Bytes OutputHistory::copyFrom(size_t skip) const {
    Bytes out;
    // skip counts from the oldest kept byte, not from stream offset 0.
    if (skip >= len_) return out;
    size_t n = len_ - skip;
    out.resize(n);
    size_t cap = ring_.size();
    size_t pos = (start_ + skip) % cap;
    size_t first = std::min(n, cap - pos);
    std::memcpy(out.data(), ring_.data() + pos, first);
    std::memcpy(out.data() + first, ring_.data(), n - first);
    return out;
}

Result<ReplaySlice> sliceOutputHistory(const OutputHistory& history, uint64_t requested) {
    const uint64_t tail = history.outputTail();
    if (requested > tail)
        return fail("requested offset " + std::to_string(requested) + " is beyond tail " + std::to_string(tail));
    const uint64_t head = history.outputHead();
    ReplaySlice s;
    s.requestedOffset = requested;
    s.availableOffset = std::max(requested, head);
    s.endOffset = tail;
    s.truncated = requested < head;
    // Example with limit 4 after "abcdef": head is 2 and tail is 6. Requested 4 copies from skip 2
    // and gives "ef"; requested 0 starts at head and is marked truncated.
    s.data = history.copyFrom(static_cast<size_t>(s.availableOffset - head));
    return s;
}

}  // namespace vantor::service
