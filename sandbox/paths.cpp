/*
 * Makes a path absolute against the working directory, and joins two paths; both results are
 * cleaned.
 */
#include "sandbox/paths.h"

#include <climits>
#include <unistd.h>

namespace kivrun {

std::string absPath(std::string_view p) {
    if (!p.empty() && p[0] == '/') return cleanPath(p);
    char buf[PATH_MAX];
    // If the working directory cannot be read, the path is only cleaned and stays relative.
    if (!::getcwd(buf, sizeof buf)) return cleanPath(p);
    return joinPath(buf, p);
}

std::string joinPath(std::string_view a, std::string_view b) {
    std::string s(a);
    if (!b.empty()) {
        s += "/";
        s += b;
    }
    return cleanPath(s);
}

}  // namespace kivrun
