/*
 * Manages shadows: folders inside the project bind that are replaced in the sandbox by folders
 * from a shadow store. planShadows (at up) checks ID=/DST entries, makes one store folder per ID
 * and records store, binds, project, lazy rules and limits in shadows.json. bindShadows (init
 * stage) binds each store folder over its destination, creating missing destinations, and lists
 * the ones it created in the store's .made.json. removeShadowMade later merges those lists with
 * shadows.json and init.json and removes the recorded empty folders from the host side of the
 * project bind. It keeps only the paths whose removal failed.
 */
#include "sandbox/shadows.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "sandbox/paths.h"
#include "common/fs.h"
#include "common/path.h"
#include "common/text.h"
#include "oci/store.h"

namespace kivrun {

using kiv::fail;
using kiv::Result;
using nlohmann::ordered_json;

namespace {

// Default skip_dirs: lazyMatch refuses any folder in this list, or any name starting with '.', as
// a component above a rule's dir.
const std::vector<std::string> kDefaultSkipDirs = {".git", "node_modules", ".venv", "venv", "target", ".hg", ".svn"};
constexpr int64_t kDefaultDepth = 4;
// Relative to the root, so bindIn places the store under the sandbox's /var/lib/tarvik/shadows.
constexpr const char* kStoreMount = "var/lib/tarvik/shadows";
// Upper bound for reading .made.json (1 MiB).
constexpr size_t kMadeLimit = 1 << 20;

// Exactly 12 lowercase hex digits: "0123456789ab" passes, while "0123456789AB" and an 11-digit ID
// fail.
bool shadowIDForm(std::string_view id) {
    return id.size() == 12 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Joins parts[from, to) with '/': {"a","b","c"} with from 1 gives "b/c".
std::string joinSlash(const std::vector<std::string>& parts, size_t from = 0, size_t to = std::string::npos) {
    std::string out;
    for (size_t i = from; i < std::min(to, parts.size()); ++i) {
        if (i > from) out += '/';
        out += parts[i];
    }
    return out;
}

// Non-array input gives an empty list, and non-string elements are dropped one by one.
std::vector<std::string> stringList(const nlohmann::json& j) {
    std::vector<std::string> out;
    if (!j.is_array()) return out;
    for (const auto& e : j)
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

void warn(const std::string& msg) { std::fprintf(stderr, "kivrun: %s\n", msg.c_str()); }

// Deletes .made.json: a link itself, never its target; an empty folder of that name too.
void removeMadeName(const std::string& store) {
    std::string p = store + "/.made.json";
    // Unlinking a folder fails with EISDIR on Linux (EPERM is also accepted), and then rmdir
    // removes it only if it is empty. A link is unlinked as a link.
    if (::unlink(p.c_str()) != 0 && (errno == EISDIR || errno == EPERM)) ::rmdir(p.c_str());
}

}  // namespace

// Parses DIR=MARKER[,MARKER]: "node_modules=package.json, yarn.lock" gives dir "node_modules" and
// markers {"package.json","yarn.lock"}. Markers are trimmed and empty pieces dropped, so "x=," is
// accepted with no markers, and lazyMatch then ignores that rule.
Result<LazyRule> parseLazyRule(const std::string& text) {
    auto bad = [&] { return fail("bad lazy shadow " + kiv::quote(text) + " (DIR=MARKER[,MARKER])"); };
    auto eq = text.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == text.size()) return bad();
    LazyRule r;
    r.dir = kiv::cleanPath(text.substr(0, eq));
    // DIR must stay relative and inside the project after cleaning.
    if (r.dir.starts_with('/') || r.dir == "." || hasDotDot(r.dir)) return bad();
    std::string_view rest = std::string_view(text).substr(eq + 1);
    for (;;) {
        auto comma = rest.find(',');
        auto piece = kiv::trimSpace(rest.substr(0, comma));
        if (!piece.empty()) r.whenAny.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return r;
}

// Checks whole components only: "a..b" passes, "a/../b" does not.
bool hasDotDot(std::string_view path) {
    for (const auto& c : kiv::splitOn(path, '/'))
        if (c == "..") return true;
    return false;
}

// With root "/p": "/p" and "/p/x" are within, "/px" is not. A trailing '/' on root is dropped
// first, so every absolute path is within "/".
bool within(std::string_view path, std::string_view root) {
    if (path == root) return true;
    if (root.ends_with('/')) root.remove_suffix(1);
    return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

// Keeps the first occurrence of each string, in order, which also removes duplicates within a.
std::vector<std::string> unionOf(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto* l : {&a, &b})
        for (const auto& s : *l)
            if (seen.insert(s).second) out.push_back(s);
    return out;
}

// ---- shadows.json

std::optional<ShadowsFile> readShadowsFile(const std::string& kiv) {
    auto text = kiv::readFile(kiv + "/shadows.json");
    if (!text) return std::nullopt;
    auto j = nlohmann::json::parse(*text, nullptr, false);
    // Any non-object, a key of the wrong type (value() and the lambdas throw), or an empty store
    // makes the whole file unreadable, so callers then do nothing.
    if (!j.is_object()) return std::nullopt;
    ShadowsFile f;
    try {
        auto bind = [](const nlohmann::json& b) {
            return BindSpec{b.value("src", ""), b.value("dst", ""), b.value("ro", false)};
        };
        f.store = j.value("store", "");
        if (auto it = j.find("binds"); it != j.end() && it->is_array())
            for (const auto& b : *it) f.binds.push_back(bind(b));
        if (auto it = j.find("project"); it != j.end() && it->is_object()) f.project = bind(*it);
        if (auto it = j.find("shadows"); it != j.end()) f.shadows = stringList(*it);
        if (auto it = j.find("made"); it != j.end()) f.made = stringList(*it);
        if (auto it = j.find("lazy"); it != j.end() && it->is_array())
            for (const auto& r : *it) f.lazy.push_back({r.value("dir", ""), stringList(r.value("when_any", nlohmann::json()))});
        // A missing depth reads as 0, which lazyMatch treats as kDefaultDepth.
        f.depth = j.value("depth", int64_t(0));
        if (auto it = j.find("skip_dirs"); it != j.end()) f.kSkipDirs = stringList(*it);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    if (f.store.empty()) return std::nullopt;
    return f;
}

// store and binds are always written; every other key only when set, matching readShadowsFile's
// defaults.
Result<> writeShadowsFile(const std::string& kiv, const ShadowsFile& f) {
    ordered_json j;
    j["store"] = f.store;
    j["binds"] = ordered_json::array();
    for (const auto& b : f.binds) j["binds"].push_back(bindJSON(b));
    if (f.project) j["project"] = bindJSON(*f.project);
    if (!f.shadows.empty()) j["shadows"] = f.shadows;
    if (!f.made.empty()) j["made"] = f.made;
    if (!f.lazy.empty()) {
        j["lazy"] = ordered_json::array();
        for (const auto& r : f.lazy) j["lazy"].push_back({{"dir", r.dir}, {"when_any", r.whenAny}});
    }
    if (f.depth != 0) j["depth"] = f.depth;
    if (!f.kSkipDirs.empty()) j["skip_dirs"] = f.kSkipDirs;
    return writeJSONFile(kiv + "/shadows.json", j);
}

// ---- planning (up)

Result<ShadowPlan> planShadows(const std::string& kiv, const std::string& store, const std::vector<std::string>& shadows,
                               const std::string& root, const std::vector<BindSpec>& binds,
                               const std::vector<LazyRule>& lazy) {
    ShadowPlan plan;
    plan.store = absPath(store);
    std::optional<BindSpec> project;
    // The project is the first writable bind whose dst equals the cleaned root.
    if (!root.empty()) {
        std::string r = kiv::cleanPath(root);
        for (const auto& b : binds)
            if (!b.ro && b.dst == r) {
                project = b;
                break;
            }
    }
    // The project must be an absolute, non-root destination, since every shadow must lie strictly
    // below it.
    if (!project || !project->dst.starts_with('/') || project->dst == "/")
        return fail("shadows: no writable bind for the project (KIVD_ROOT)");
    if (auto r = kiv::oci::mkdirAll(plan.store, 0755); !r) return std::unexpected(r.error());

    ShadowsFile f;
    for (const auto& v : shadows) {
        // Splits at the first "=/": "0123456789ab=/p/node_modules" gives ID "0123456789ab" and raw
        // "/p/node_modules".
        auto at = v.find("=/");
        std::string id = at == std::string::npos ? "" : v.substr(0, at);
        if (at == std::string::npos || at == 0 || !shadowIDForm(id)) return fail("bad shadow " + kiv::quote(v) + " (ID=DST)");
        std::string raw = v.substr(at + 1), dst = kiv::cleanPath(raw);
        // ".." is checked on the raw text because cleaning could fold it away; the destination
        // must be strictly inside the project.
        if (hasDotDot(raw) || dst == project->dst || !within(dst, project->dst))
            return fail("bad shadow " + kiv::quote(v) + " (not in the project)");
        std::string src = plan.store + "/" + id;
        struct stat st;
        // A non-folder at the store path, a link included, is removed; the second lstat confirms
        // that a real folder, not a link, stands there.
        if (::lstat(src.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::unlink(src.c_str()) != 0)
            return kiv::failOS("remove", src);
        if (::mkdir(src.c_str(), 0755) != 0 && errno != EEXIST) return kiv::failOS("mkdir", src);
        if (::lstat(src.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("shadow store " + src + " is not a folder");
        plan.binds.push_back({src, dst, false});
        f.shadows.push_back(dst);
    }
    f.store = plan.store;
    f.binds = binds;
    f.project = project;
    // Without rules, node_modules folders count when their parent has a package.json.
    f.lazy = lazy.empty() ? std::vector<LazyRule>{{"node_modules", {"package.json"}}} : lazy;
    f.depth = kDefaultDepth;
    f.kSkipDirs = kDefaultSkipDirs;
    // Earlier made paths carry over only when the earlier project bind is identical; otherwise
    // they are dropped.
    if (auto old = readShadowsFile(kiv); old && old->project && *old->project == *project) f.made = old->made;
    if (auto r = writeShadowsFile(kiv, f); !r) return std::unexpected(r.error());
    plan.project = project->dst;
    return plan;
}

// ---- binding (init stage)

Prepared bindShadows(RootFS& root, const Spec& spec) {
    Prepared out;
    // All three must be set; otherwise there is nothing to bind.
    if (spec.shadowStore.empty() || spec.shadows.empty() || spec.shadowProject.empty()) return out;
    // Failures only warn: the init stage goes on without shadows.
    if (auto r = root.bindIn(spec.shadowStore, kStoreMount, true, false, false); !r) {
        warn("shadows: " + r.error().msg);
        return out;
    }
    auto proj = root.walk(spec.shadowProject, false);
    if (!proj) {
        warn("shadows: " + proj.error().msg);
        return out;
    }
    // P is the project path as walk resolved it; only the names are needed, so the descriptor is
    // released.
    const std::string P = "/" + joinNames(proj->names);
    proj->fd.reset();

    for (const auto& b : spec.shadows) {
        if (b.dst == spec.shadowProject || !within(b.dst, spec.shadowProject)) continue;
        auto slash = b.dst.rfind('/');
        std::string last = b.dst.substr(slash + 1);
        if (last.empty() || last == "." || last == "..") continue;
        // The parent must still resolve inside P; a parent that walks out of the project is
        // skipped.
        auto parent = root.walk(b.dst.substr(0, slash), false);
        if (!parent) continue;
        if (!within("/" + joinNames(parent->names), P)) continue;
        bool made = false;
        // A missing destination is created and marked made, while any existing non-folder is
        // skipped.
        int type = statAt(parent->fd.get(), last);
        if (type == -ENOENT) {
            if (::mkdirat(parent->fd.get(), last.c_str(), 0755) != 0) continue;
            made = true;
        } else if (type != S_IFDIR) {
            continue;
        }
        Names full = parent->names;
        full.push_back(last);
        auto bind = [&]() -> Result<> {
            // O_NOFOLLOW|O_PATH opens the folder itself and refuses a link in its place, and
            // root.check runs before bindAt.
            kiv::Fd fd(::openat(parent->fd.get(), last.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!fd) return kiv::failOS("open", "/" + joinNames(full) + " (in the kiv)");
            if (auto r = root.check(fd.get(), full); !r) return r;
            return root.bindAt(b.src, fd.get(), full, false, false);
        }();
        if (!bind) {
            warn("shadow " + b.dst + ": " + bind.error().msg);
            // A folder created for a failed bind is removed again, so made lists only bound
            // destinations.
            if (made) ::unlinkat(parent->fd.get(), last.c_str(), AT_REMOVEDIR);
            continue;
        }
        if (made) {
            std::string abs = "/" + joinNames(full);
            // Relative to the resolved P: P "/p" and abs "/p/app/node_modules" give
            // "app/node_modules", recorded under spec.shadowProject's spelling.
            std::string rel = P == "/" ? abs.substr(1) : abs.size() > P.size() ? abs.substr(P.size() + 1) : "";
            if (!rel.empty() && rel != "." && !hasDotDot(rel)) out.made.push_back(spec.shadowProject + "/" + rel);
        }
        out.shadows.push_back(b.dst);
    }

    // Written fresh at every start, never through a planted link.
    std::string madeFile = spec.shadowStore + "/.made.json";
    removeMadeName(spec.shadowStore);
    // If the old name could not be removed (for example, a non-empty folder), O_EXCL makes the
    // open fail and no list is written; write errors are ignored.
    kiv::Fd f(::open(madeFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (f) (void)kiv::writeAll(f.get(), kiv::jsonText(nlohmann::json(out.made)));
    return out;
}

// ---- records of made folders

void recordShadowMade(const std::string& kiv, const std::vector<std::string>& made) {
    // Merges into shadows.json without duplicates, and does nothing when the list is empty or
    // shadows.json is unreadable.
    if (made.empty()) return;
    auto f = readShadowsFile(kiv);
    if (!f) return;
    f->made = unionOf(f->made, made);
    (void)writeShadowsFile(kiv, *f);
}

// Returns the made list of init.json, or empty on any read or parse failure.
std::vector<std::string> readInitMade(const std::string& kiv) {
    auto text = kiv::readFile(kiv + "/init.json");
    if (!text) return {};
    auto r = parseInitReport(*text);
    return r ? r->made : std::vector<std::string>{};
}

std::vector<std::string> readKivMadeFile(const std::string& store) {
    auto text = kiv::readRegularFile(store + "/.made.json", kMadeLimit);
    if (!text) return {};
    auto j = nlohmann::json::parse(*text, nullptr, false);
    // One non-string element rejects the whole list.
    if (!j.is_array() || !std::all_of(j.begin(), j.end(), [](const auto& e) { return e.is_string(); })) return {};
    return stringList(j);
}

// ---- removal

std::optional<std::vector<std::string>> projectRel(const std::string& path, const ShadowsFile& f) {
    // Returns path's components below the project destination, for example {"app","node_modules"}
    // for "/p/app/node_modules" with project "/p", or nullopt.
    if (!f.project || path.empty() || !path.starts_with('/') || hasDotDot(path) ||
        path.find('\0') != std::string::npos)
        return std::nullopt;
    const std::string& pdst = f.project->dst;
    std::string c = kiv::cleanPath(path);
    if (c == pdst || !within(c, pdst)) return std::nullopt;
    // Paths under another bind nested in the project lie elsewhere on the host, so they are
    // refused.
    for (const auto& b : f.binds)
        if (b.dst != pdst && within(b.dst, pdst) && within(c, b.dst)) return std::nullopt;
    // The offset skips the separator unless pdst already ends with '/'.
    std::string rest = c.substr(pdst.size() + (pdst.ends_with('/') ? 0 : 1));
    auto comps = kiv::splitOn(rest, '/');
    for (const auto& x : comps)
        if (x.empty() || x == "." || x == "..") return std::nullopt;
    return comps;
}

std::optional<LazyMatch> lazyMatch(const std::vector<std::string>& comps, const ShadowsFile& f) {
    size_t depth = f.depth < 1 ? size_t(kDefaultDepth) : size_t(f.depth);
    std::set<std::string> skip(f.kSkipDirs.begin(), f.kSkipDirs.end());
    for (const auto& rule : f.lazy) {
        std::string dir = kiv::cleanPath(rule.dir);
        if (dir == "." || dir.starts_with('/') || hasDotDot(dir)) continue;
        auto parts = kiv::splitOn(dir, '/');
        size_t k = parts.size();
        // The rule's dir must equal the trailing components: comps [web, app, node_modules] with
        // dir "node_modules" gives prefix 2.
        if (comps.size() < k || joinSlash(comps, comps.size() - k) != dir) continue;
        size_t prefix = comps.size() - k;
        if (prefix > depth) continue;
        bool okPrefix = true;
        // No component above the dir may be hidden or a skip dir.
        for (size_t i = 0; i < prefix; ++i)
            if (comps[i].starts_with('.') || skip.count(comps[i])) okPrefix = false;
        if (!okPrefix) continue;
        std::vector<std::string> markers;
        for (const auto& m : rule.whenAny)
            if (!m.empty() && m.find_first_of("/@*?[") == std::string::npos && m != "." && m != "..") markers.push_back(m);
        if (markers.empty()) continue;
        // The first matching rule with usable markers wins.
        return LazyMatch{prefix, markers};
    }
    return std::nullopt;
}

// Returns 0 on success, otherwise the negative errno.
int rmdirAt(int dir, const std::string& name) { return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : -errno; }

// Returns 0 when the folder is gone or was never there, 2 when it is skipped (empty comps, a link
// or non-folder in the path, no marker), and 1 on any other failure.
int removeEmptyDir(const std::string& root, const std::vector<std::string>& comps, size_t n,
                   const std::vector<std::string>& markers) {
    if (comps.empty()) return 2;
    // The host root is resolved once; each component below it is opened with O_NOFOLLOW.
    char* real = ::realpath(root.c_str(), nullptr);
    if (!real) return errno == ENOENT ? 0 : 1;
    kiv::Fd cur(::open(real, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::free(real);
    if (!cur) return 1;
    for (size_t d = 0;; ++d) {
        // At depth n, cur is the folder above the rule's dir, and one of the markers must be a
        // regular file there.
        if (!markers.empty() && d == n) {
            bool found = false;
            for (const auto& m : markers) {
                struct stat st;
                if (::fstatat(cur.get(), m.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) found = true;
            }
            if (!found) return 2;
        }
        if (d + 1 == comps.size()) break;
        kiv::Fd next(::openat(cur.get(), comps[d].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // A link or file in the path gives ELOOP or ENOTDIR, which counts as a skip, not a
        // failure.
        if (!next) return errno == ENOENT ? 0 : (errno == ELOOP || errno == ENOTDIR) ? 2 : 1;
        cur = std::move(next);
    }
    const std::string& last = comps.back();
    int type = statAt(cur.get(), last);
    if (type == -ENOENT) return 0;
    if (type < 0) return 1;
    if (type != S_IFDIR) return 2;
    // rmdir removes only empty folders; a folder with content fails with ENOTEMPTY and returns 1.
    int r = rmdirAt(cur.get(), last);
    if (r == 0 || r == -ENOENT) return 0;
    return r == -ENOTDIR ? 2 : 1;
}

void removeShadowMade(const std::string& kiv) {
    auto f = readShadowsFile(kiv);
    if (!f || !f->project) return;
    std::set<std::string> seen;
    std::vector<std::string> kept;
    // Paths recorded outside the sandbox (shadows.json, init.json) are removed without a marker
    // check, and only failures (code 1) are kept for the next run.
    for (const auto& p : unionOf(f->made, readInitMade(kiv))) {
        seen.insert(p);
        auto comps = projectRel(p, *f);
        if (comps && removeEmptyDir(f->project->src, *comps, 0, {}) == 1) kept.push_back(p);
    }
    // .made.json is written from inside the sandbox, so its extra entries are removed only when
    // they are not planned shadows and a lazy rule and its marker match; results are ignored.
    for (const auto& p : readKivMadeFile(f->store)) {
        if (seen.count(p)) continue;
        auto comps = projectRel(p, *f);
        if (!comps) continue;
        if (std::find(f->shadows.begin(), f->shadows.end(), kiv::cleanPath(p)) != f->shadows.end()) continue;
        auto m = lazyMatch(*comps, *f);
        if (m) (void)removeEmptyDir(f->project->src, *comps, m->prefix, m->markers);
    }
    // .made.json is deleted, and the made list now holds only the paths whose removal failed.
    removeMadeName(f->store);
    f->made = kept;
    (void)writeShadowsFile(kiv, *f);
}

}  // namespace kivrun
