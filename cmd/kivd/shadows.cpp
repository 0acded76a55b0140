#include "cmd/kivd/shadows.h"

#include <algorithm>
#include <chrono>
#include <dirent.h>
// The one-shot digest of OpenSSL 3 starts its provider machinery, which would pull most of libcrypto
// into the static kivd; the plain SHA-256 functions do not.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <set>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "cmd/kivd/files.h"
#include "common/in_root.h"
#include "common/fs.h"
#include "common/path.h"
#include "common/text.h"

namespace kivd {

namespace {

using Clock = std::chrono::steady_clock;

const std::string kMadePath = std::string(kShadowStore) + "/.made.json";
constexpr size_t kMadeLimit = 1 << 20;
constexpr size_t kPlanLimit = 4 << 20;

// shadowMu guards the state below and is held only briefly. checkMu lets one check run at a time, so
// two commands never bind one folder twice; madeMu serialises the read-modify-write of .made.json.
std::mutex shadowMu;
std::set<std::string> shadowSet;
std::vector<std::string> lazyBinds;
Clock::time_point lastCheck{};
bool checkedOnce = false;
std::string planPath, lazyPath;
std::timed_mutex checkMu;
std::mutex madeMu;

bool shadowedLocked(const std::string& path) {
    for (const auto& s : shadowSet)
        if (path == s || (path.size() > s.size() && path.starts_with(s) && path[s.size()] == '/')) return true;
    return false;
}

template <class T>
bool readField(const nlohmann::json& j, const char* key, T& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    try {
        out = it->get<T>();
        return true;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

bool decodePlan(const std::string& text, ShadowPlan& plan) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object()) return false;
    if (!readField(j, "root", plan.root) || !readField(j, "active", plan.active) ||
        !readField(j, "skip_dirs", plan.kSkipDirs))
        return false;
    if (auto it = j.find("lazy"); it != j.end() && !it->is_null()) {
        if (!it->is_array()) return false;
        for (const auto& r : *it) {
            if (!r.is_object()) return false;
            LazyRule rule;
            if (!readField(r, "dir", rule.dir) || !readField(r, "when_any", rule.whenAny)) return false;
            plan.lazy.push_back(std::move(rule));
        }
    }
    if (auto it = j.find("limits"); it != j.end() && !it->is_null()) {
        if (!it->is_object()) return false;
        if (!readField(*it, "entries", plan.entries) || !readField(*it, "ms", plan.ms) ||
            !readField(*it, "depth", plan.depth) || !readField(*it, "max", plan.max))
            return false;
    }
    return true;
}

// `path` relative to `root`, both absolute and cleaned; empty when it lies outside.
std::string relativeTo(const std::string& root, const std::string& path) {
    if (path == root) return ".";
    if (root == "/") return path.substr(1);
    if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/') return path.substr(root.size() + 1);
    return "";
}

// The lazy record is rewritten in place; a link or a FIFO planted at its name is not written through.
void writeLazyRecord(const std::string& path, const std::vector<std::string>& binds) {
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const auto& b : binds) arr.push_back({{"path", b}});
    std::string text = kiv::jsonText(nlohmann::ordered_json{{"binds", arr}});
    kiv::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (::ftruncate(fd.get(), 0) != 0) return;
    (void)kiv::writeAll(fd.get(), text);
}

}  // namespace

void initShadows(const std::string& shadows, const Config& cfg) {
    std::lock_guard lock(shadowMu);
    if (!shadows.empty()) {
        auto j = nlohmann::json::parse(shadows, nullptr, false);
        bool ok = j.is_array() && std::all_of(j.begin(), j.end(), [](const auto& e) { return e.is_string(); });
        if (ok)
            for (const auto& e : j) shadowSet.insert(kiv::cleanPath(e.get<std::string>()));
    }
    if (!cfg.envFile.empty()) {
        auto slash = cfg.envFile.rfind('/');
        std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : cfg.envFile.substr(0, slash);
        planPath = kiv::cleanPath(dir + "/shadows.json");
        lazyPath = kiv::cleanPath(dir + "/shadows-lazy.json");
    }
}

bool shadowed(const std::string& path) {
    std::lock_guard lock(shadowMu);
    return shadowedLocked(path);
}

std::string shadowID(const std::string& rel) {
    std::string joined;
    size_t i = 0;
    while (i <= rel.size()) {
        size_t j = rel.find('/', i);
        if (j == std::string::npos) j = rel.size();
        std::string_view part(rel.data() + i, j - i);
        if (!part.empty() && part != ".") {
            if (!joined.empty()) joined += '/';
            joined += part;
        }
        i = j + 1;
    }
    if (joined.empty()) joined = ".";
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, joined.data(), joined.size());
    SHA256_Final(digest, &ctx);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (int k = 0; k < 6; ++k) {
        out += hex[digest[k] >> 4];
        out += hex[digest[k] & 15];
    }
    return out;
}

void checkShadows(const Config& cfg) {
    // A check that is still running does the work for this command too.
    std::unique_lock running(checkMu, std::try_to_lock);
    if (!running.owns_lock()) return;
    std::string plan;
    {
        std::lock_guard lock(shadowMu);
        if (planPath.empty() || (checkedOnce && Clock::now() - lastCheck < std::chrono::seconds(2))) return;
        lastCheck = Clock::now();
        checkedOnce = true;
        plan = planPath;
    }
    auto text = kiv::readRegularFile(plan, kPlanLimit);
    if (!text) return;
    ShadowPlan p;
    if (!decodePlan(*text, p) || p.root.empty() || p.lazy.empty()) return;
    struct stat st;
    if (::stat(kShadowStore, &st) != 0) return;
    size_t n;
    {
        std::lock_guard lock(shadowMu);
        for (const auto& a : p.active) shadowSet.insert(kiv::cleanPath(a));
        n = shadowSet.size();
    }
    if (p.max > 0 && (long long)n >= p.max) return;
    for (const auto& path : findNew(p)) bindNew(path, cfg, p);
}

std::vector<std::string> findNew(const ShadowPlan& plan) {
    const long long entryLimit = plan.entries > 0 ? plan.entries : 4000;
    const auto deadline = Clock::now() + std::chrono::milliseconds(plan.ms > 0 ? plan.ms : 150);
    const long long depthLimit = plan.depth > 0 ? plan.depth : 4;
    const std::set<std::string> skip(plan.kSkipDirs.begin(), plan.kSkipDirs.end());
    long long counter = 0;
    std::vector<std::string> result;

    struct Frame {
        std::string dir;
        long long depth;
        std::vector<std::string> subdirs;
        size_t next = 0;
    };
    std::vector<Frame> stack;  // explicit: the project's depth is not ours to bound
    // Reads one folder, notes its candidates and returns it as a frame (nullopt when not read).
    auto scan = [&](const std::string& dir, long long depth) -> std::optional<Frame> {
        if (counter > entryLimit || Clock::now() > deadline) return std::nullopt;
        std::vector<DirEntry> entries;
        if (!readDir(dir, entries)) return std::nullopt;
        counter += (long long)entries.size() + 1;
        std::set<std::string_view> markers;
        for (const auto& e : entries)
            if (e.type == DT_REG) markers.insert(e.name);
        for (const auto& rule : plan.lazy) {
            for (const auto& m : rule.whenAny) {
                if (!markers.count(m)) continue;
                std::string cand = kiv::cleanPath(dir + "/" + rule.dir);
                if (!shadowed(cand)) result.push_back(cand);
                break;
            }
        }
        Frame f{dir, depth, {}, 0};
        if (depth >= depthLimit) return f;
        for (const auto& e : entries) {
            if (e.type != DT_DIR || e.name.starts_with('.') || skip.count(e.name)) continue;
            std::string sub = kiv::cleanPath(dir + "/" + e.name);
            if (!shadowed(sub)) f.subdirs.push_back(std::move(sub));
        }
        return f;
    };
    if (auto f = scan(kiv::cleanPath(plan.root), 0)) stack.push_back(std::move(*f));
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.subdirs.size()) {
            stack.pop_back();
            continue;
        }
        std::string sub = top.subdirs[top.next++];
        long long depth = top.depth + 1;
        if (auto f = scan(sub, depth)) stack.push_back(std::move(*f));
    }
    return result;
}

void bindNew(const std::string& path, const Config& cfg, const ShadowPlan& plan) {
    const std::string clean = kiv::cleanPath(path);
    const std::string rel = relativeTo(kiv::cleanPath(plan.root), clean);
    if (rel.empty() || rel == ".." || rel.starts_with("../")) return;
    // Found by this check's scan before an earlier candidate covered it, or named twice by the rules.
    if (shadowed(clean)) return;

    const std::string store = std::string(kShadowStore) + "/" + shadowID(rel);
    if (::mkdir(store.c_str(), 0755) != 0 && errno != EEXIST) return;
    struct stat st;
    if (::lstat(store.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    (void)::lchown(store.c_str(), uid_t(cfg.uid), gid_t(cfg.gid));

    // Commands may change the project meanwhile: the folder is reached from the project root without
    // following any link, made in the folder held open, and the mount names the held descriptor.
    kiv::Fd root(::open(kiv::cleanPath(plan.root).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root) return;
    std::string parentRel = ".", last;
    if (rel != ".") {
        auto slash = rel.rfind('/');
        parentRel = slash == std::string::npos ? "." : rel.substr(0, slash);
        last = slash == std::string::npos ? rel : rel.substr(slash + 1);
    }
    kiv::InRootWalk noLinks;
    noLinks.noLinks = true;
    auto walked = kiv::walkInRoot(root.get(), kiv::splitPath(parentRel), noLinks);
    if (!walked || kiv::statAt(walked->fd.get(), ".") != S_IFDIR) return;
    bool noOpenat2 = false;
    if (!kiv::recheckInRoot(root.get(), walked->fd.get(), walked->names, kiv::openat2Call, noOpenat2)) return;
    kiv::Fd parent = std::move(walked->fd);
    bool created = false;
    kiv::Fd target;
    if (last.empty()) {
        target.reset(::dup(parent.get()));
    } else {
        int type = kiv::statAt(parent.get(), last);
        if (type == -ENOENT) {
            if (::mkdirat(parent.get(), last.c_str(), 0755) != 0) return;
            created = true;
        } else if (type != S_IFDIR) {
            return;  // a file, a link (also to a folder) or an error
        }
        target.reset(::openat(parent.get(), last.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    std::string fdPath = target ? "/proc/self/fd/" + std::to_string(target.get()) : "";
    if (!target || ::mount(store.c_str(), fdPath.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        if (created) ::unlinkat(parent.get(), last.c_str(), AT_REMOVEDIR);
        return;
    }

    std::vector<std::string> binds;
    std::string lazy;
    {
        std::lock_guard lock(shadowMu);
        shadowSet.insert(clean);
        lazyBinds.push_back(rel);
        binds = lazyBinds;
        lazy = lazyPath;
    }
    if (created) {
        std::lock_guard lock(madeMu);
        auto made = readMade();
        made.push_back(clean);
        writeMade(made);
    }
    if (!lazy.empty()) writeLazyRecord(lazy, binds);
}

std::vector<std::string> readMade() {
    auto text = kiv::readRegularFile(kMadePath, kMadeLimit);
    if (!text) return {};
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (!j.is_array() || !std::all_of(j.begin(), j.end(), [](const auto& e) { return e.is_string(); })) return {};
    std::vector<std::string> out;
    for (const auto& e : j) out.push_back(e.get<std::string>());
    return out;
}

void writeMade(const std::vector<std::string>& list) {
    // Through a fresh temporary name that is never a planted link, then one rename.
    (void)kiv::writeFileAtomic(kMadePath, kiv::jsonText(nlohmann::json(list)), 0600);
}

void removeMade() {
    // A check still binding finishes first, so its folder is in the list; one that hangs is not waited for.
    std::unique_lock running(checkMu, std::defer_lock);
    (void)running.try_lock_for(std::chrono::seconds(2));
    std::lock_guard lock(madeMu);
    auto list = readMade();
    if (list.empty()) return;
    std::vector<std::string> kept;
    for (const auto& p : list) {
        (void)::umount2(p.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
        if (::rmdir(p.c_str()) != 0 && errno != ENOENT) kept.push_back(p);
    }
    writeMade(kept);
}

}  // namespace kivd
