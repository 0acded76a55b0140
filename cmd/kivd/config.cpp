/*
 * Reads kivd's settings from NAME=value environment entries, then clears the KIVD_ variables from
 * the live process environment. loadConfig copies environ first, so parseConfig and the PATH
 * lookup work on that copy, while scrubToken and unsetenv change the live block afterwards.
 * ownPath returns the PATH that loadConfig keeps in pathValue.
 */
#include "cmd/kivd/config.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace kivd {

namespace {

// These are the thirteen names that loadConfig unsets after parsing. Other KIVD_ entries stay in
// the live environment, though baseEnv leaves them out.
const char* const kVariables[] = {
    "KIVD_TOKEN",     "KIVD_LISTEN",    "KIVD_UID",   "KIVD_GID",       "KIVD_HOME",
    "KIVD_ROOT",      "KIVD_PATH",      "KIVD_ENV_FILE", "KIVD_SHELL",  "KIVD_PORT_FILE",
    "KIVD_IDLE_EXIT", "KIVD_SHADOWS",   "KIVD_EGRESS",
};

std::string pathValue;

}  // namespace

bool parseInt(const std::string& s, int64_t& out) {
    size_t i = 0;
    bool neg = false;
    // A sign is consumed when present; a lone sign leaves no digits to read, so parsing fails.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    if (i == s.size()) return false;
    uint64_t v = 0;
    // A negative number may be one larger in magnitude, so "-9223372036854775808" reaches the
    // int64 minimum through the unsigned 0 - v.
    const uint64_t max = uint64_t(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0);
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + uint64_t(s[i] - '0');
        if (v > max) return false;
    }
    out = neg ? int64_t(0 - v) : int64_t(v);
    return true;
}

std::string envValue(const std::vector<std::string>& env, std::string_view name) {
    std::string value;
    for (const auto& e : env)
        if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
            value = e.substr(name.size() + 1);
    return value;
}

Config parseConfig(const std::vector<std::string>& env) {
    auto get = [&](std::string_view name) { return envValue(env, name); };
    auto or_ = [](std::string v, const char* def) { return v.empty() ? std::string(def) : v; };
    auto id = [](const std::string& v) {
        int64_t n = 0;
        // A value that does not parse gives id 0.
        return parseInt(v, n) ? n : 0;
    };
    Config c;
    c.token = get("KIVD_TOKEN");
    c.listen = or_(get("KIVD_LISTEN"), "0.0.0.0:7777");
    c.uid = id(get("KIVD_UID"));
    c.gid = id(get("KIVD_GID"));
    c.home = or_(get("KIVD_HOME"), "/root");
    c.root = or_(get("KIVD_ROOT"), "/");
    c.pathPre = get("KIVD_PATH");
    c.envFile = get("KIVD_ENV_FILE");
    c.shell = get("KIVD_SHELL");
    if (c.shell.empty()) {
        struct stat st;
        // lstat also succeeds for a symlink, so a /bin/bash link is chosen without checking what
        // it points to.
        c.shell = ::lstat("/bin/bash", &st) == 0 ? "/bin/bash" : "/bin/sh";
    }
    c.portFile = get("KIVD_PORT_FILE");
    int64_t minutes = 0;
    // Minutes must be positive and below the int64 maximum divided by the nanoseconds in a minute,
    // so converting to nanoseconds cannot overflow. Any other value leaves idle at 0, which turns
    // idle exit off.
    if (parseInt(get("KIVD_IDLE_EXIT"), minutes) && minutes > 0 &&
        minutes < std::numeric_limits<int64_t>::max() / 60'000'000'000LL)
        c.idle = std::chrono::minutes(minutes);
    c.shadows = get("KIVD_SHADOWS");
    c.egress = get("KIVD_EGRESS");
    for (const auto& e : env)
        if (!e.starts_with("KIVD_")) c.baseEnv.push_back(e);
    return c;
}

void scrubToken() {
    static const char prefix[] = "KIVD_TOKEN=";
    // Zeroing the value bytes ends the C string right after "KIVD_TOKEN=" inside the block itself.
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, prefix, sizeof prefix - 1) == 0) {
            char* v = *e + sizeof prefix - 1;
            std::memset(v, 0, std::strlen(v));
        }
}

Config loadConfig() {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    Config c = parseConfig(env);
    // The block the kernel shows in /proc/<pid>/environ is the original one; unsetenv only drops pointers.
    scrubToken();
    for (const char* v : kVariables) ::unsetenv(v);
    // The PATH that commands get from the start environment (getenv would take the first of two entries).
    pathValue = envValue(env, "PATH");
    return c;
}

const std::string& ownPath() { return pathValue; }

}  // namespace kivd
