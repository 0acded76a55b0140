// A source of bytes: the one interface the image code, the HTTP client and anything that streams
// data from a descriptor, a decompressor or a response body read through.
#pragma once

#include <cstddef>

#include "common/error.h"

namespace kiv {

class Reader {
public:
    virtual ~Reader() = default;
    // Up to n bytes into buf; 0 only at the end of the stream.
    virtual Result<size_t> read(char* buf, size_t n) = 0;
};

}  // namespace kiv
