/*
 * Reads facts about the host without failing. It reads settings under /proc/sys and the kernel
 * release from uname, and compares releases by number. It finds executables from an explicit path,
 * PATH or fixed folders, gets bubblewrap's version by running it, and parses subordinate id ranges
 * from subuid or subgid files. detectIDMap combines the tool search, the user name and both id
 * ranges into an id map. Every failure comes back as an empty string, a zero range or no value.
 */
#include "sandbox/host_facts.h"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

#include "sandbox/process.h"
#include "common/fs.h"
#include "common/path.h"
#include "common/text.h"

namespace kivrun {

namespace {

// A decimal integer with an optional sign, nothing else.
std::optional<int64_t> parseInt(std::string_view s) {
    if (s.empty()) return std::nullopt;
    bool neg = false;
    if (s[0] == '+' || s[0] == '-') {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    // At most 18 digits keeps v * 10 + digit within int64_t. Example: "-42" drops the sign, builds
    // 42 and returns -42, while a lone "+" is left empty and rejected.
    if (s.empty() || s.size() > 18) return std::nullopt;
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return neg ? -v : v;
}

bool exists(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

bool executableFile(const std::string& p) {
    struct stat st;
    // Any execute bit counts, whoever owns the file; stat follows symlinks.
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::string lookPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (!path) return {};
    for (const std::string& dir : kiv::pathEntries(path)) {
        // An empty element would mean the current folder; a tool is never taken from there.
        if (dir.empty()) continue;
        std::string cand = dir + "/" + name;
        if (executableFile(cand)) return cand;
    }
    return {};
}

}  // namespace

std::optional<int64_t> readSysctl(std::string_view name) {
    std::string path = "/proc/sys/";
    // Example: "kernel.pid_max" becomes /proc/sys/kernel/pid_max; a file holding several numbers
    // fails to parse and gives no value.
    for (char c : name) path += c == '.' ? '/' : c;
    auto text = kiv::readFile(path);
    if (!text) return std::nullopt;
    return parseInt(kiv::trimSpace(*text));
}

std::string kernelRelease() {
    struct utsname u;
    if (::uname(&u) != 0) return {};
    return std::string(u.release);
}

bool kernelAtLeast(std::string_view release, int major, int minor) {
    std::vector<std::string_view> parts;
    // Splits at no more than two dots and keeps the rest as a last part. So "5.10.0-28-amd64"
    // gives "5", "10" and "0-28-amd64", and only the first two are compared: 10 < 11 gives false.
    while (parts.size() < 2) {
        size_t d = release.find('.');
        if (d == std::string_view::npos) break;
        parts.push_back(release.substr(0, d));
        release.remove_prefix(d + 1);
    }
    parts.push_back(release);
    if (parts.size() < 2) return false;
    auto num = [](std::string_view s) {
        int64_t v = 0;
        for (char c : s) {
            if (c < '0' || c > '9') break;
            // num reads only leading digits, so "15-generic" is 15. It stops growing near INT_MAX,
            // so a long run of digits cannot overflow.
            if (v < INT_MAX / 10) v = v * 10 + (c - '0');
        }
        return v;
    };
    int64_t a = num(parts[0]), b = num(parts[1]);
    return a > major || (a == major && b >= minor);
}

std::string findBwrap(const std::string& path) {
    // Unlike findTool, a given path that does not exist falls back to the search.
    if (!path.empty() && exists(path)) return path;
    if (auto p = lookPath("bwrap"); !p.empty()) return p;
    // These fixed paths are only checked for existence, not for being an executable file as
    // lookPath requires.
    for (const char* c : {"/usr/bin/bwrap", "/usr/local/bin/bwrap"})
        if (exists(c)) return c;
    return {};
}

std::string findTool(const std::string& path, const std::string& name) {
    if (!path.empty()) return exists(path) ? path : std::string();
    if (auto p = lookPath(name); !p.empty()) return p;
    for (const char* dir : {"/usr/bin", "/usr/sbin", "/bin", "/sbin", "/usr/local/bin"}) {
        std::string cand = std::string(dir) + "/" + name;
        if (exists(cand)) return cand;
    }
    return {};
}

std::string bwrapVersion(const std::string& path) {
    if (path.empty()) return {};
    RunResult r = runCapture({path, "--version"}, nullptr, false);
    if (!r.ok()) return {};
    std::string_view v = kiv::trimSpace(r.output);
    // Example: "bubblewrap 0.9.0\n" is trimmed, loses its 10-byte prefix and is trimmed again to
    // "0.9.0". Output without the prefix is returned trimmed as it is.
    if (v.starts_with("bubblewrap")) v.remove_prefix(10);
    return std::string(kiv::trimSpace(v));
}

SubIDRange subIDs(const std::string& file, std::string_view user, uid_t uid) {
    auto text = kiv::readFile(file);
    if (!text) return {};
    std::string uidText = std::to_string(uid);
    std::string_view rest = *text;
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        // Each line is trimmed and split on every colon, so it must have exactly three fields. The
        // first line whose name or decimal uid matches, and whose start and positive count parse,
        // wins.
        std::string_view line = kiv::trimSpace(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        std::vector<std::string_view> f;
        while (true) {
            size_t c = line.find(':');
            f.push_back(line.substr(0, c));
            if (c == std::string_view::npos) break;
            line.remove_prefix(c + 1);
        }
        if (f.size() != 3 || (f[0] != user && f[0] != uidText)) continue;
        auto start = parseInt(f[1]);
        auto count = parseInt(f[2]);
        if (!start || !count || *count <= 0) continue;
        return {*start, *count};
    }
    return {};
}

std::string userName() {
    if (const char* u = std::getenv("USER"); u && *u) return u;
    auto text = kiv::readFile("/etc/passwd");
    if (!text) return {};
    std::string uid = std::to_string(::getuid());
    std::string_view rest = *text;
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        size_t a = line.find(':');
        if (a == std::string_view::npos) continue;
        size_t b = line.find(':', a + 1);
        if (b == std::string_view::npos) continue;
        // The third field is the user id. A line with fewer than two colons is skipped; with no
        // third colon, the rest of the line is compared.
        size_t c = line.find(':', b + 1);
        if (line.substr(b + 1, c == std::string_view::npos ? std::string_view::npos : c - b - 1) == uid)
            return std::string(line.substr(0, a));
    }
    return {};
}

IDMap detectIDMap(std::string_view mode) {
    IDMap m;
    // The root check uses the effective id, while the subordinate ranges are looked up by the real
    // id.
    if (mode == "single" || ::geteuid() == 0) return m;
    std::string newuid = findTool("", "newuidmap");
    std::string newgid = findTool("", "newgidmap");
    std::string user = userName();
    SubIDRange u = subIDs("/etc/subuid", user, ::getuid());
    SubIDRange g = subIDs("/etc/subgid", user, ::getuid());
    if (newuid.empty() || newgid.empty() || u.count < 65536 || g.count < 65536) return m;
    m.mode = "subuid";
    m.uidStart = u.start;
    // Counts are fixed at 65536 even when the range is larger: 70000 ids give 65536.
    m.uidCount = 65536;
    m.gidStart = g.start;
    m.gidCount = 65536;
    m.newUIDMap = newuid;
    m.newGIDMap = newgid;
    return m;
}

std::string selfExe() {
    char buf[PATH_MAX];
    // readlink does not end the text with a zero byte, so its length n builds the string.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, size_t(n));
}

}  // namespace kivrun
