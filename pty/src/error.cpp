#include "error.h"

#include <cstring>

namespace vantor {

Error Error::os(int errnum) {
    char buf[256];
    // GNU strerror_r may return a static text instead of filling buf.
    const char* text = strerror_r(errnum, buf, sizeof buf);
    Error e(std::string(text) + " (os error " + std::to_string(errnum) + ")", Kind::Os);
    e.os_error_ = errnum;
    return e;
}

std::string Error::alternate() const {
    std::string out;
    for (size_t i = 0; i < chain_.size(); ++i) {
        if (i) out += ": ";
        out += chain_[i];
    }
    return out;
}

}  // namespace vantor
