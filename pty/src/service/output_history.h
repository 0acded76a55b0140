// A terminal's raw output, the last `limit` bytes of it, with the stream offsets of what is kept.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "error.h"
#include "service/types.h"

namespace vantor::service {

class OutputHistory {
public:
    explicit OutputHistory(uint64_t limit);

    void append(std::span<const uint8_t> data);
    uint64_t outputHead() const { return head_; }
    uint64_t outputTail() const { return tail_; }
    uint64_t limit() const { return limit_; }
    size_t size() const { return len_; }

    // Copies kept bytes from ring position `skip` to the end.
    Bytes copyFrom(size_t skip) const;

private:
    void dropFront(size_t n);
    void reserve(size_t need);

    uint64_t limit_;
    std::vector<uint8_t> ring_;
    size_t start_ = 0;  // ring index of the oldest byte
    size_t len_ = 0;
    uint64_t head_ = 0;
    uint64_t tail_ = 0;
};

// History bytes from `requested` (or the oldest kept byte) to the tail, or
// "requested offset {requested} is beyond tail {tail}".
Result<ReplaySlice> sliceOutputHistory(const OutputHistory& history, uint64_t requested);

}  // namespace vantor::service
