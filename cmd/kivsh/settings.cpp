/*
 * Reads kivsh's settings from the process environment: the sandbox key, the records folder,
 * millisecond waits and the variables that go with a remote command. envValue treats unset and
 * empty alike, and the other readers build on it. forwardEnv combines the fixed kForwardNames
 * table with the TARVIK_KIV_PASS_ENV list parsed by splitList.
 */
#include "cmd/kivsh/settings.h"

#include <algorithm>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

#include "common/text.h"

extern char** environ;

namespace kivsh {

std::string envValue(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string sandboxKey() { return std::string(kiv::trimSpace(envValue("TARVIK_KIV_KEY"))); }

kiv::Result<std::string> kivHome() {
    std::string home = envValue("TARVIK_KIV_HOME");
    // TARVIK_KIV_HOME is returned as given, without the absolute-path check or the suffix added
    // below.
    if (!home.empty()) return home;
    home = envValue("HOME");
    // A relative HOME is discarded and the password database is asked instead. A failed lookup
    // leaves home empty, which leads to the error.
    if (home.empty() || home[0] != '/') {
        home.clear();
        long size = sysconf(_SC_GETPW_R_SIZE_MAX);
        // sysconf returns -1 when it has no limit, and a fixed size is used then.
        std::vector<char> buf(size > 0 ? size_t(size) : 16384);
        struct passwd pw, *res = nullptr;
        if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir)
            home = res->pw_dir;
    }
    if (home.empty() || home[0] != '/')
        return kiv::fail("the home folder is unknown; set HOME or TARVIK_KIV_HOME");
    // /home/u gives /home/u/.tarvik/kiv, and a home of / gives /.tarvik/kiv.
    if (home.back() != '/') home += '/';
    return home + ".tarvik/kiv";
}

std::chrono::milliseconds millisSetting(const char* name, std::chrono::milliseconds def) {
    std::string v = envValue(name);
    if (v.empty()) return def;
    size_t i = 0;
    bool neg = false;
    // A sign is allowed only with digits after it: +5 gives 5 and -0 gives 0, while +, -3 and 5ms
    // all give def.
    if (v[0] == '+' || v[0] == '-') {
        neg = v[0] == '-';
        i = 1;
    }
    if (i == v.size()) return def;
    long long n = 0;
    for (; i < v.size(); ++i) {
        if (v[i] < '0' || v[i] > '9') return def;
        // The test stops before n*10+digit could pass the largest long long, so an overlong number
        // also gives def.
        if (n > (9223372036854775807LL - (v[i] - '0')) / 10) return def;
        n = n * 10 + (v[i] - '0');
    }
    if (neg && n != 0) return def;
    // Cap far beyond any real wait so that adding to a clock reading can't overflow.
    return std::chrono::milliseconds(std::min<long long>(n, 100LL * 365 * 24 * 3600 * 1000));
}

std::chrono::milliseconds readyWait() {
    return millisSetting("TARVIK_KIV_WAIT_MS", std::chrono::milliseconds(180000));
}

const std::vector<std::string_view> kForwardNames = {
    "TERM", "COLORTERM", "NO_COLOR", "FORCE_COLOR", "CLICOLOR", "CLICOLOR_FORCE", "TZ", "CI",
    "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "http_proxy", "https_proxy", "no_proxy",
    "TARVIK_TURN", "TARVIK_CALL", "TARVIK_SESSION", "TARVIK_LEDGER_OFF", "TARVIK_PKGLOG_DIR",
    "PAGER", "GIT_PAGER", "GIT_TERMINAL_PROMPT", "DEBIAN_FRONTEND",
};

std::vector<std::string> splitList(std::string_view list) {
    std::vector<std::string> out;
    while (true) {
        size_t comma = list.find(',');
        // " FOO , ,BAR ," gives FOO and BAR, and an empty list gives nothing.
        std::string item(kiv::trimSpace(list.substr(0, comma)));
        if (!item.empty()) out.push_back(std::move(item));
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return out;
}

std::map<std::string, std::string> forwardEnv(const std::vector<std::string>& env) {
    std::vector<std::string> extra = splitList(envValue("TARVIK_KIV_PASS_ENV"));
    std::map<std::string, std::string> out;
    for (const std::string& kv : env) {
        size_t eq = kv.find('=');
        // Entries without = or with an empty name, such as =TERM=x, are skipped. Names compare
        // case-sensitively.
        if (eq == std::string::npos || eq == 0) continue;
        std::string_view name(kv.data(), eq);
        bool wanted = std::find(kForwardNames.begin(), kForwardNames.end(), name) != kForwardNames.end() ||
                      std::find(extra.begin(), extra.end(), name) != extra.end();
        // Assignment lets a later entry of a name replace an earlier one, and the value keeps any
        // further =.
        if (wanted) out[std::string(name)] = kv.substr(eq + 1);
    }
    return out;
}

std::vector<std::string> processEnviron() {
    std::vector<std::string> out;
    // A null environ gives an empty list.
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
    return out;
}

}  // namespace kivsh
