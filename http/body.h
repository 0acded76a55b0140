// Response bodies: a reader that must be closed, and the one bounded read of a body into memory.
#pragma once

#include <cstddef>
#include <string>

#include "common/error.h"
#include "common/reader.h"

namespace kiv::http {

using kiv::Reader;

// A Reader that holds something to release. close may report a final error; every
// implementation also closes itself when destroyed, so a body dropped on an error path never
// leaks its connection. Call close only where its result matters.
class ReadCloser : public Reader {
public:
    virtual Result<> close() = 0;
};

// Appends to out from r until the end of the stream or until out has grown by limit bytes,
// whichever comes first; nothing past the limit is read. On a read error out keeps what came
// before it. A caller that must tell "exactly limit" from "more" asks for limit + 1.
Result<> readAtMost(Reader& r, size_t limit, std::string& out);

}  // namespace kiv::http
