/*
 * Cleans paths as text: cleanPath drops empty and "." names and cancels ".." against the name
 * before it, and joinPath and absPath build on it. pathEntries splits a colon-separated list,
 * keeping empty entries.
 */
#include "common/path.h"

#include <climits>
#include <unistd.h>

namespace kiv {

std::string cleanPath(std::string_view p) {
    if (p.empty()) return ".";
    // A rooted path cannot climb above "/", so a ".." at its top is dropped; an unrooted one keeps
    // it.
    bool rooted = p[0] == '/';
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view el = p.substr(i, j - i);
        i = j + 1;
        if (el.empty() || el == ".") continue;
        if (el == "..") {
            // ".." removes the last real name; "/a/../.." gives "/", while "../a/../.." gives
            // "../..".
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!rooted) parts.push_back(el);
            continue;
        }
        parts.push_back(el);
    }
    // Every name cancelled out, as in "a/..".
    if (parts.empty()) return rooted ? "/" : ".";
    std::string out = rooted ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out += "/";
        out += parts[k];
    }
    return out;
}

std::vector<std::string> pathEntries(std::string_view list) {
    std::vector<std::string> out;
    for (;;) {
        size_t colon = list.find(':');
        // With no colon left, substr takes the rest, so "" gives one empty entry and a trailing
        // colon gives a final empty one.
        out.emplace_back(list.substr(0, colon));
        if (colon == std::string_view::npos) return out;
        list.remove_prefix(colon + 1);
    }
}

std::string absPath(std::string_view p) {
    if (!p.empty() && p[0] == '/') return cleanPath(p);
    char buf[PATH_MAX];
    // If the current folder cannot be read, the result is `p` cleaned but still relative.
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

}  // namespace kiv
