/*
 * Checks whether this host can run a sandbox by starting this program again as "probe-inner" on a
 * throw-away folder. As root it uses unshare; otherwise it uses bubblewrap. The inner run prints a
 * JSON line, and the last line that starts with "{" is parsed; its "overlay" field decides
 * success. A failed launch or an unreadable answer goes to classifyIn, which picks a code and
 * reason from the output text and the sysctl values read at the start. probeJSON renders the
 * result.
 */
#include "sandbox/probe.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "sandbox/host_facts.h"
#include "sandbox/process.h"
#include "sandbox/process_tree.h"
#include "common/fs.h"
#include "common/text.h"

namespace kivrun {

namespace {

// A sysctl that could not be read becomes JSON null, so its key is still present.
nlohmann::ordered_json orNull(const std::optional<int64_t>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

bool exists(const char* p) {
    struct stat st;
    return ::stat(p, &st) == 0;
}

// A new folder "<dir>/.kivrun-probe-<digits>", mode 0700.
kiv::Result<std::string> makeProbeDir(const std::string& dir) {
    std::random_device rd;
    // The seed is built from two random_device draws combined into 64 bits.
    std::mt19937_64 gen((uint64_t(rd()) << 32) ^ rd());
    std::string p;
    for (int i = 0; i < 100; ++i) {
        // The number is below 10^10, so it has at most ten digits. There are up to 100 tries, and
        // any error other than EEXIST ends them early.
        p = dir + "/.kivrun-probe-" + std::to_string(gen() % 10000000000ULL);
        if (::mkdir(p.c_str(), 0700) == 0) return p;
        if (errno != EEXIST) break;
    }
    // The error names the last path tried.
    return kiv::failOS("mkdir", p);
}

}  // namespace

nlohmann::ordered_json probeJSON(const ProbeResult& r) {
    nlohmann::ordered_json j;
    j["ok"] = r.ok;
    // Only non-empty texts are written; ok, kernel, the three sysctls, root and ms are always
    // written, so a reader sees the same keys on every answer.
    auto text = [&](const char* k, const std::string& v) {
        if (!v.empty()) j[k] = v;
    };
    text("launcher", r.launcher);
    text("bwrap", r.bwrap);
    text("bwrap_version", r.bwrapVersion);
    text("overlay", r.overlay);
    text("idmap", r.idmap);
    j["kernel"] = r.kernel;
    j["apparmor_restrict_unprivileged_userns"] = orNull(r.apparmorRestrictUnprivilegedUserns);
    j["unprivileged_userns_clone"] = orNull(r.unprivilegedUsernsClone);
    j["max_user_namespaces"] = orNull(r.maxUserNamespaces);
    j["root"] = r.root;
    text("reason", r.reason);
    text("code", r.code);
    text("detail", r.detail);
    j["ms"] = r.ms;
    return j;
}

bool inContainer() {
    // Marker files left by container runtimes, or a non-empty "container" environment variable.
    if (exists("/.dockerenv") || exists("/run/.containerenv")) return true;
    const char* c = std::getenv("container");
    return c && *c;
}

ProbeResult classifyIn(const std::string& output, ProbeResult r, bool container) {
    std::string low = output;
    // The output is lower-cased so the matches ignore case; "No permissions to create" then
    // contains "no permissions to creat".
    std::transform(low.begin(), low.end(), low.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    auto has = [&](const char* s) { return low.find(s) != std::string::npos; };
    bool refused = has("no permissions to creat");
    r.ok = false;
    // Every code keeps the trimmed raw output as its detail.
    r.detail = kiv::trimSpace(output);
    // The order of these branches sets precedence. With a refusal outside a container and AppArmor
    // at 1, the AppArmor branch is skipped (it needs !refused), and the result is userns_denied.
    if (refused && container) {
        r.code = "container";
        r.reason = "this runs in a container that does not allow user namespaces (its seccomp profile)";
    } else if (!refused && r.apparmorRestrictUnprivilegedUserns == 1) {
        r.code = "apparmor";
        r.reason = "AppArmor blocks unprivileged user namespaces "
                   "(kernel.apparmor_restrict_unprivileged_userns=1, Ubuntu 23.10+)";
    } else if (r.unprivilegedUsernsClone == 0) {
        r.code = "userns_off";
        r.reason = "unprivileged user namespaces are off (kernel.unprivileged_userns_clone=0)";
    } else if (r.maxUserNamespaces == 0) {
        r.code = "userns_off";
        r.reason = "user namespaces are off (user.max_user_namespaces=0)";
    } else if (refused || has("setting up uid map") || has("uid_map") || has("operation not permitted") ||
               has("permission denied")) {
        r.code = "userns_denied";
        r.reason = "this system does not let unprivileged users create namespaces (a container or a hardened kernel)";
    } else {
        r.code = "start";
        r.reason = "bubblewrap could not start a namespace";
    }
    return r;
}

ProbeResult classify(const std::string& output, ProbeResult result) {
    return classifyIn(output, std::move(result), inContainer());
}

ProbeResult probe(const std::string& bwrapFlag, const std::string& fuseFlag, const std::string& dir) {
    // Timing starts before the sysctl reads, so ms covers the whole probe.
    auto start = std::chrono::steady_clock::now();
    ProbeResult r;
    r.kernel = kernelRelease();
    r.apparmorRestrictUnprivilegedUserns = readSysctl("kernel.apparmor_restrict_unprivileged_userns");
    r.unprivilegedUsernsClone = readSysctl("kernel.unprivileged_userns_clone");
    r.maxUserNamespaces = readSysctl("user.max_user_namespaces");
    r.root = ::geteuid() == 0;
    // Every return passes through finish, so ms is set on success and on each failure.
    auto finish = [&](ProbeResult res) {
        res.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        return res;
    };
    auto failed = [&](std::string code, std::string reason, std::string detail) {
        // This copies r as filled so far, so the kernel, sysctl and launcher facts gathered before
        // the failure stay in the answer.
        ProbeResult res = r;
        res.ok = false;
        res.code = std::move(code);
        res.reason = std::move(reason);
        res.detail = kiv::trimSpace(detail);
        return finish(std::move(res));
    };

    auto folder = makeProbeDir(dir);
    if (!folder) return failed("disk", "cannot write the kiv folder", folder.error().msg);
    std::string d = *folder;
    // The folder goes on every path from here on, before the answer.
    struct Cleanup {
        std::string path;
        // Errors from removal are ignored, so the cleanup cannot change the answer.
        ~Cleanup() { (void)removeTree(path); }
    } cleanup{d};

    for (const char* sub : {"lower", "upper", "work", "merged"}) ::mkdir((d + "/" + sub).c_str(), 0755);
    (void)kiv::writeFileAtomic(d + "/lower/f", "x", 0644);

    std::string self = selfExe();
    std::string fuse = findTool(fuseFlag, "fuse-overlayfs");
    std::vector<std::string> cmd;
    if (r.root) {
        std::string unshare = findTool("", "unshare");
        if (unshare.empty()) return failed("no_unshare", "unshare (util-linux) is missing", "");
        r.launcher = "unshare";
        // As root only a new mount namespace is needed; private propagation keeps the inner mounts
        // from reaching the host. The folder and the fuse tool path (possibly empty) are passed
        // on.
        cmd = {unshare, "--mount", "--propagation", "private", "--", self, "probe-inner", d, fuse};
    } else {
        std::string bwrap = findBwrap(bwrapFlag);
        if (bwrap.empty()) return failed("no_bwrap", "bubblewrap (bwrap) is not installed", "");
        r.launcher = "bwrap";
        r.bwrap = bwrap;
        r.bwrapVersion = bwrapVersion(bwrap);
        // The caller becomes uid 0 in a new user namespace with every capability. The host root is
        // bound read-only, and only the probe folder is writable.
        cmd = {bwrap, "--unshare-user", "--uid", "0", "--gid", "0", "--unshare-pid", "--cap-add", "ALL",
               "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--bind", d, d};
        // /dev/fuse is bound only when a fuse tool was found; the -try form skips the bind if the
        // device is missing.
        if (!fuse.empty()) cmd.insert(cmd.end(), {"--dev-bind-try", "/dev/fuse", "/dev/fuse"});
        cmd.insert(cmd.end(), {"--", self, "probe-inner", d, fuse});
    }

    // This list replaces the whole environment of the launched command, leaving only a fixed PATH.
    const std::vector<std::string> env{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    RunResult run = runCapture(cmd, &env, true);
    // If the launcher never started, its start error is what gets classified.
    std::string output = run.started ? run.output : run.startError;

    std::string last;
    size_t pos = 0;
    // Every line is scanned, including a last one with no newline; for "a\n{...}\n", last ends as
    // "{...}". The condition pos <= size also visits the empty tail after a final newline.
    while (pos <= output.size()) {
        size_t nl = output.find('\n', pos);
        std::string_view line = std::string_view(output).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (auto t = kiv::trimSpace(line); t.starts_with("{")) last = t;
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    nlohmann::json inner;
    bool decoded = false;
    // Only a zero exit with a JSON-looking line is parsed. The types are checked so that value()
    // below cannot throw on a wrong type.
    if (run.ok() && !last.empty()) {
        try {
            inner = nlohmann::json::parse(last);
            decoded = inner.is_object() && (!inner.contains("overlay") || inner["overlay"].is_string()) &&
                      (!inner.contains("error") || inner["error"].is_string()) &&
                      (!inner.contains("uid") || inner["uid"].is_number_integer());
        } catch (const nlohmann::json::exception&) {
        }
    }
    // A truncated line such as "{"overlay":" fails to parse and falls to classify, which picks the
    // code from the output text.
    if (!decoded) return finish(classify(output, r));

    std::string overlay = inner.value("overlay", "");
    if (overlay.empty() || overlay == "none") {
        // The reason depends on whether the kernel release is at least 5.11.
        std::string reason = kernelAtLeast(r.kernel, 5, 11)
                                 ? "overlayfs does not mount in a user namespace here and fuse-overlayfs is not installed"
                                 : "this kernel (" + r.kernel +
                                       ") cannot mount overlayfs without root (5.11+ can) and fuse-overlayfs is not installed";
        return failed("overlay", reason, inner.value("error", ""));
    }
    r.ok = true;
    r.overlay = overlay;
    // The id mapping is looked up only once the probe has succeeded.
    r.idmap = detectIDMap("auto").mode;
    return finish(r);
}

}  // namespace kivrun
