/*
 * Runs the sandbox's init stage: stageInit reads and parses a spec file, mounts the overlay at
 * spec.merged, has prepareRoot fill that root through RootFS, pivots into it and execs kivd.
 * prepareRoot creates the base folders, mounts proc (or binds the host's), binds /dev, /sys, kivd,
 * resolv.conf, hosts and the spec's binds, and adds proc, dev and sys to special once each is in
 * place so later paths cannot pass into them. On the fuse overlay path, failures after the overlay
 * go through killAllAnd before they are returned.
 */
#include "sandbox/init_stage.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "sandbox/overlay.h"
#include "sandbox/shadows.h"
#include "common/fs.h"
#include "common/spawn.h"
#include "common/text.h"

namespace kivrun {

using kiv::Error;
using kiv::Fd;
using kiv::Result;
using kiv::errnoText;
using kiv::fail;
using kiv::sysError;

namespace {

// Used for steps whose failure the stage survives; the error is printed and work goes on.
void warn(const Error& e) { std::fprintf(stderr, "kivrun: %s\n", e.msg.c_str()); }

// A fresh proc without setuid, devices or execution; passed to mountIn as the action on the held
// target.
Result<> mountProc(const std::string& target) {
    if (::mount("proc", target.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        return std::unexpected(sysError(errno));
    return {};
}

// stat follows links, so a link to an existing file counts as existing.
bool existsFollowing(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// Works on host paths directly, not through RootFS; used for the merged folder before anything is
// mounted there.
Result<> ensureDir(const std::string& path) {
    struct stat st;
    // lstat does not follow, so a link at path is reported as not a folder.
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return fail(path + " is not a folder");
    }
    // Relative paths are built from ".", e.g. "a/b" makes "./a" then "./a/b"; absolute ones start
    // from "".
    std::string cur = path.starts_with("/") ? "" : ".";
    for (const auto& part : splitPath(path)) {
        cur += "/" + part;
        if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return kiv::failOS("mkdir", cur);
    }
    // The final lstat confirms the last name really is a folder after the loop.
    if (::lstat(path.c_str(), &st) != 0) return kiv::failOS("stat", path);
    if (!S_ISDIR(st.st_mode)) return fail(path + " is not a folder");
    return {};
}

// True only when the image's own name is a link and it resolves inside the root to a regular file;
// prepareRoot then leaves that file alone instead of letting ensure replace the link.
bool imageLinksFile(RootFS& root, const std::string& path) {
    auto p = root.parent(path);
    if (!p) return false;
    if (statAt(p->fd.get(), p->last) != S_IFLNK) return false;
    p->fd.reset();
    auto o = root.walk(path, false);
    if (!o) return false;
    struct stat st;
    return ::fstat(o->fd.get(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<Prepared> prepareRoot(const std::string& merged, const Spec& spec) {
    auto opened = RootFS::open(merged);
    if (!opened) return std::unexpected(opened.error());
    RootFS& root = *opened;

    // Each of these must exist before anything is mounted on it; any failure ends the preparation.
    for (const char* d : {"proc", "dev", "sys", "tmp", "run", "opt/tarvik/bin"})
        if (auto r = root.ensureDirIn(d); !r) return std::unexpected(r.error());
    (void)root.chmodIn("tmp", 01777);

    // A new proc is tried first; only if that fails is the host's /proc bound recursively, and
    // when both fail the error carries both causes.
    if (auto m = root.mountIn("proc", true, "", mountProc); !m) {
        if (auto b = root.bindIn("/proc", "proc", true, false, true); !b)
            return fail("proc: " + m.error().msg + "; " + b.error().msg);
    }
    // Added only now, so the proc mount itself could still be made.
    root.special.insert("proc");

    if (auto r = root.bindIn("/dev", "dev", true, false, true); !r) return std::unexpected(r.error());
    root.special.insert("dev");

    // A /dev/shm that is a link out of /dev gets nothing.
    if (auto shm = root.walk("dev/shm", false, "dev"); shm && !shm->names.empty() && shm->names[0] == "dev") {
        struct stat st;
        if (::fstat(shm->fd.get(), &st) == 0 && S_ISDIR(st.st_mode))
            (void)::mount("tmpfs", root.target(shm->fd.get(), shm->names).c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                          "mode=1777");
    }

    // /sys is bound read-only with its submounts; a failure only warns.
    if (auto r = root.bindIn("/sys", "sys", true, true, true); !r) warn(r.error());
    root.special.insert("sys");

    // kivd is bound as a read-only file where the exec below expects it; without it the stage
    // cannot go on.
    if (auto r = root.bindIn(spec.kivd, "opt/tarvik/bin/kivd", false, true, false); !r)
        return std::unexpected(r.error());

    for (const auto& [source, target] : {std::pair{spec.resolv, "etc/resolv.conf"}, {spec.hosts, "etc/hosts"}}) {
        // Skipped when no source is given, the source does not exist, or the image's name is a
        // link to a file of its own.
        if (source.empty() || !existsFollowing(source) || imageLinksFile(root, target)) continue;
        if (auto r = root.bindIn(source, target, false, true, false); !r) warn(r.error());
    }

    for (const auto& b : spec.binds) {
        struct stat st;
        // The source's type picks a folder or file target; special now holds proc, dev and sys, so
        // a destination under them is refused.
        if (::stat(b.src.c_str(), &st) != 0) return fail("bind source " + b.dst, kiv::osError("stat", b.src, errno));
        if (auto r = root.bindIn(b.src, b.dst, S_ISDIR(st.st_mode), b.ro, true); !r) return std::unexpected(r.error());
    }

    Prepared shadows = bindShadows(root, spec);

    if (spec.aptRoot) {
        // statAt on "." checks that the held descriptor is a folder before a file is made in it.
        if (auto dir = root.walk("etc/apt/apt.conf.d", false); dir && statAt(dir->fd.get(), ".") == S_IFDIR) {
            // O_EXCL leaves an existing file of that name as it is; a failed create or write is
            // ignored.
            Fd f(::openat(dir->fd.get(), "00tarvik-kiv", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
            if (f) (void)kiv::writeAll(f.get(), "APT::Sandbox::User \"root\";\n");
        }
    }
    return shadows;
}

namespace {

// From the fuse path on, a failure first ends every process the stage may signal (fuse-overlayfs
// among them). Only inside a PID namespace of the launcher's, where the stage is process 1 or 2: run
// anywhere else, kill(-1) would reach the whole host.
Error killAllAnd(Error e) {
    if (::getpid() <= 2) ::kill(-1, SIGKILL);
    return e;
}

}  // namespace

Result<> stageInit(const std::vector<std::string>& args) {
    if (args.empty()) return fail("init: no spec");
    auto text = kiv::readFile(args[0]);
    if (!text) return std::unexpected(text.error());
    auto parsed = parseSpec(*text);
    if (!parsed) return std::unexpected(parsed.error());
    const Spec& spec = *parsed;
    auto t0 = std::chrono::steady_clock::now();

    // Mounts are made private before the overlay, so nothing mounted from here on propagates out
    // of this namespace.
    if (spec.root) (void)::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    if (!spec.hostname.empty()) (void)::sethostname(spec.hostname.data(), spec.hostname.size());
    // The merged folder must exist on the host path before the overlay can be mounted on it.
    if (auto r = ensureDir(spec.merged); !r) return r;

    auto mode = mountOverlayMode(spec.lower, spec.upper, spec.work, spec.merged, spec.noKernelOverlay, spec.fuse);
    if (!mode) return std::unexpected(mode.error());
    bool fuse = *mode == "fuse";
    // Wraps every later failure so that, on the fuse path, processes are killed before the error
    // is returned.
    auto failed = [&](Error e) { return std::unexpected(fuse ? killAllAnd(std::move(e)) : std::move(e)); };
    // fuse-overlayfs stays in the namespace where it mounted; the stage pivots in one of its own.
    if (fuse && ::unshare(CLONE_NEWNS) != 0)
        return failed(Error("fuse-overlayfs: own mount namespace: " + errnoText(errno), errno));

    auto prepared = prepareRoot(spec.merged, spec);
    if (!prepared) return failed(prepared.error());

    std::vector<std::string> env = spec.env;
    // kivd learns the shadows through a JSON list in its environment; with none, nothing is added.
    if (!prepared->shadows.empty()) {
        nlohmann::json list = prepared->shadows;
        env.push_back("KIVD_SHADOWS=" + kiv::jsonText(list));
    }

    // The report is best effort: written only when a path is given, truncated, private to the
    // owner and never through a link.
    if (!spec.initOut.empty()) {
        InitReport rep;
        rep.made = prepared->made;
        rep.shadows = prepared->shadows;
        rep.overlay = *mode;
        // Time counted from just after the spec was parsed up to this report.
        rep.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        Fd f(::open(spec.initOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (f) (void)kiv::writeAll(f.get(), initReportText(rep));
    }

    if (::chdir(spec.merged.c_str()) != 0) return failed(kiv::osError("chdir", spec.merged, errno));
    // pivot_root with "." twice stacks the old root on top of the new one in the same place, so
    // the unmount of "." right after detaches the old root.
    if (::syscall(SYS_pivot_root, ".", ".") != 0) return failed(Error("pivot_root: " + errnoText(errno), errno));
    if (::umount2(".", MNT_DETACH) != 0) return failed(Error("detach old root: " + errnoText(errno), errno));
    // The working folder is reset onto the new root after the old one is gone.
    if (::chdir("/") != 0) return failed(kiv::osError("chdir", "/", errno));

    // kivd gets no arguments beyond its name, only the environment built above.
    std::vector<char*> argv{const_cast<char*>("kivd"), nullptr};
    auto envp = kiv::cStrings(env);
    // kivd starts with standard input, output and error only: bubblewrap hands its descriptor of the
    // id-map handshake (4) down to the stage.
    (void)::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve("/opt/tarvik/bin/kivd", argv.data(), envp.data());
    // execve returns only on failure.
    return failed(kiv::osError("fork/exec", "/opt/tarvik/bin/kivd", errno));
}

}  // namespace kivrun
