/*
 * Builds a command's environment and resolves its program. commandEnv layers its sources in a
 * fixed order through an insertion-ordered map: configured base entries, then HOME, USER, LOGNAME
 * and a default PATH, then an optional KEY=VALUE file, the request's variables and finally the
 * proxy variables. Later layers win, while each name keeps its first position. It then strips two
 * KIVD_ control variables and prepends the PATH prefixes. parseSignal maps a few signal names to
 * numbers, and lookPath searches a PATH string for an executable.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <unordered_map>

#include "cmd/kivd/exec.h"
#include "cmd/kivd/egress.h"
#include "cmd/kivd/shims.h"
#include "common/fs.h"
#include "common/path.h"
#include "common/text.h"

namespace kivd {

namespace {

// Names keep the place where they were first added; later values replace earlier ones.
class OrderedEnv {
public:
    // Replacing a value keeps its slot; only a new name is appended and indexed by its position.
    void set(const std::string& name, const std::string& value) {
        auto it = index_.find(name);
        if (it != index_.end()) {
            entries_[it->second].second = value;
            return;
        }
        index_[name] = entries_.size();
        entries_.emplace_back(name, value);
    }
    const std::string* get(const std::string& name) const {
        auto it = index_.find(name);
        return it == index_.end() ? nullptr : &entries_[it->second].second;
    }
    // Erasing shifts every later entry, so the whole index is rebuilt; the cost is linear in the
    // number of entries.
    void remove(const std::string& name) {
        auto it = index_.find(name);
        if (it == index_.end()) return;
        entries_.erase(entries_.begin() + long(it->second));
        index_.clear();
        for (size_t i = 0; i < entries_.size(); ++i) index_[entries_[i].first] = i;
    }
    std::vector<std::string> list() const {
        std::vector<std::string> out;
        out.reserve(entries_.size());
        for (const auto& [n, v] : entries_) out.push_back(n + "=" + v);
        return out;
    }

private:
    std::vector<std::pair<std::string, std::string>> entries_;
    std::unordered_map<std::string, size_t> index_;
};

}  // namespace

std::vector<std::string> commandEnv(const std::map<std::string, std::string>& reqEnv, const Config& cfg) {
    OrderedEnv env;
    for (const auto& e : cfg.baseEnv) {
        auto eq = e.find('=');
        // Entries with no '=' or an empty name are skipped; only the first '=' splits, so "A=b=c"
        // sets A to "b=c".
        if (eq == std::string::npos || eq == 0) continue;
        env.set(e.substr(0, eq), e.substr(eq + 1));
    }
    env.set("HOME", cfg.home);
    const char* user = cfg.uid != 0 ? "tarvik" : "root";
    env.set("USER", user);
    env.set("LOGNAME", user);
    // An unset or empty PATH falls back to the standard list, which guarantees that the later
    // dereferences of PATH find a value.
    if (auto p = env.get("PATH"); !p || p->empty())
        env.set("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
    if (!cfg.envFile.empty()) {
        // A missing or unreadable file is ignored. Lines are trimmed, blank and '#' lines are
        // skipped, and values are kept verbatim, quotes included.
        if (auto data = kiv::readFile(cfg.envFile)) {
            std::string_view rest = *data;
            while (!rest.empty()) {
                auto nl = rest.find('\n');
                std::string_view line = kiv::trimSpace(rest.substr(0, nl));
                rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
                if (line.empty() || line.front() == '#') continue;
                auto eq = line.find('=');
                if (eq == std::string_view::npos || eq == 0) continue;
                env.set(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
            }
        }
    }
    for (const auto& [k, v] : reqEnv) env.set(k, v);
    // Proxy variables are set after the request's, so a request cannot override them.
    for (const auto& [k, v] : egressEnv()) env.set(k, v);
    env.remove("KIVD_CHOWN_DIRS");
    // KIVD_PATH_PREFIX may come from the base, the file or the request; it is always removed, and
    // a non-empty value goes before PATH. Example: PATH=/base, prefix /pre and cfg.pathPre /p give
    // /p:/pre:/base.
    if (auto pre = env.get("KIVD_PATH_PREFIX")) {
        std::string value = *pre;
        env.remove("KIVD_PATH_PREFIX");
        if (!value.empty()) env.set("PATH", value + ":" + *env.get("PATH"));
    }
    if (!cfg.pathPre.empty()) env.set("PATH", cfg.pathPre + ":" + *env.get("PATH"));
    // The shim folder is prepended last, so it is searched first while egress is on.
    if (egressPort() > 0) env.set("PATH", "/opt/tarvik/offline/bin:" + *env.get("PATH"));
    return env.list();
}

// Matching ignores case and takes an optional SIG prefix; any other name, including an empty one,
// gives 15.
int parseSignal(std::string_view name) {
    std::string n(name);
    for (auto& ch : n)
        if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
    if (n.starts_with("SIG")) n.erase(0, 3);
    if (n == "HUP") return 1;
    if (n == "INT") return 2;
    if (n == "QUIT") return 3;
    if (n == "KILL") return 9;
    return 15;
}

kiv::Result<std::string> lookPath(const std::string& name, const std::string& path) {
    auto executable = [](const std::string& p) {
        struct stat st;
        return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
    };
    // A name containing a slash is returned unchecked, with no PATH search.
    if (name.find('/') != std::string::npos) return name;
    for (const std::string& dir : kiv::pathEntries(path)) {
        // An empty PATH entry means the current directory; a match found there, or through any
        // relative entry, is refused rather than run.
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (executable(candidate)) {
            if (candidate.front() != '/')
                return kiv::fail("exec: " + kiv::quote(name) + ": cannot run executable found relative to current directory");
            return candidate;
        }
    }
    return kiv::fail("exec: " + kiv::quote(name) + ": executable file not found in $PATH");
}

}  // namespace kivd
