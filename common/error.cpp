#include "common/error.h"

#include <cstring>

namespace kiv {

// Lower-case texts as the sandbox programs print them for OS errors (e.g. "no such file or directory").
std::string errnoText(int err) {
    char buf[256];
    const char* s = strerror_r(err, buf, sizeof buf);
    std::string out = s;
    if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z' && !(out.size() > 1 && out[1] >= 'A' && out[1] <= 'Z'))
        out[0] = char(out[0] - 'A' + 'a');
    return out;
}

Error osError(const std::string& op, const std::string& path, int err) {
    std::string m = op;
    if (!path.empty()) m += " " + path;
    m += ": " + errnoText(err);
    return Error(std::move(m), err);
}

Error numberedOsError(int err) {
    char buf[256];
    // GNU strerror_r may return a static text instead of filling buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    return Error(std::string(text) + " (os error " + std::to_string(err) + ")", err);
}

}  // namespace kiv
