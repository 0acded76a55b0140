#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "cmd/kivrun/commands.h"
#include "sandbox/host_facts.h"
#include "cmd/kivrun/imageuse.h"
#include "sandbox/launch.h"
#include "sandbox/paths.h"
#include "sandbox/process.h"
#include "sandbox/process_tree.h"
#include "common/proc.h"
#include "sandbox/start.h"
#include "sandbox/shadows.h"
#include "common/fs.h"
#include "common/text.h"
#include "oci/store.h"

namespace kivrun {

using namespace std::chrono_literals;
using kiv::Fd;
using Clock = std::chrono::steady_clock;

namespace {

const char* const kLauncherPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

// While up runs, orphans of the launcher come to kivrun, so a start that is given up leaves nothing
// behind even when the launcher forked between the listing and the kill of its tree.
void killLauncher(pid_t pid) {
    killTree(pid);
    for (int round = 0; round < 3; ++round) {
        auto children = kiv::childrenOf(::getpid());
        if (!children || children->empty()) return;
        for (pid_t child : *children) killTree(child);
    }
}

// The folder holding the absolute, clean path `p`.
std::string parentDir(const std::string& p) {
    size_t slash = p.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : p.substr(0, slash);
}

// Wakes a waiter when an entry appears in `dir`; while `dir` is still missing, in the nearest folder
// above it, up to `top` (kivd makes the port file's folder inside the sandbox as it starts).
class FolderWatch {
public:
    FolderWatch(std::string dir, std::string top)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), dir_(std::move(dir)), top_(std::move(top)) {}
    explicit operator bool() const { return bool(fd_); }
    int fd() const { return fd_.get(); }

    // Watches the deepest folder that exists now; a folder that went already watched stays watched.
    void arm() {
        if (!fd_ || armed_) return;
        for (std::string p = dir_;; p = parentDir(p)) {
            if (::inotify_add_watch(fd_.get(), p.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ONLYDIR) >= 0) {
                armed_ = p == dir_;
                return;
            }
            if (p == top_ || p == "/" || p.empty()) return;
        }
    }

    void drain() {
        char buf[4096];
        while (::read(fd_.get(), buf, sizeof buf) > 0) {}
    }

private:
    Fd fd_;
    std::string dir_, top_;
    bool armed_ = false;
};

// The launcher goes on record as soon as it runs, with no port yet: an up killed while it waits leaves a
// state by which the next up, stop and rm find and end that start, so that no second start ever shares
// its upper layer. A start that fails puts the earlier record back.
class ProvisionalState {
public:
    explicit ProvisionalState(std::string path) : path_(std::move(path)) {
        if (auto text = kiv::readFile(path_)) before_ = std::move(*text);
    }
    ProvisionalState(const ProvisionalState&) = delete;
    ProvisionalState& operator=(const ProvisionalState&) = delete;
    ~ProvisionalState() {
        if (!written_) return;
        if (before_) (void)kiv::writeFileAtomic(path_, *before_, 0600);
        else ::unlink(path_.c_str());
    }
    Result<> write(const State& s) {
        written_ = true;
        return writeJSONFile(path_, stateJSON(s));
    }
    // The final record replaced it.
    void keep() { written_ = false; }

private:
    std::string path_;
    std::optional<std::string> before_;
    bool written_ = false;
};

// The answer of up, for a reused sandbox as for a fresh one.
nlohmann::json upAnswer(const State& s, int64_t port, bool reused, int64_t ms) {
    nlohmann::json a;
    a["ok"] = true;
    a["reused"] = reused;
    a["pid"] = s.pid;
    a["port"] = port;
    a["launcher"] = s.launcher;
    a["idmap"] = s.idmap;
    a["overlay"] = s.overlay;
    a["shadows"] = s.shadows;
    a["ms"] = ms;
    return a;
}

}  // namespace

Result<> cmdUp(Args args) {
    FlagSet fs("up");
    std::string kiv, store, image, kivd, portFile, launcher, bwrap, fuseFlag, idmapFlag, overlay, shadowStore;
    bool foreground = false;
    std::chrono::nanoseconds timeout;
    Multi shadows, shadowLazy, binds, roBinds, env;
    fs.stringVar(kiv, "kiv", "", "the kiv's folder (upper layer, state)");
    fs.stringVar(store, "store", "", "image store folder");
    fs.stringVar(image, "image", "", "image id (kivrun image)");
    fs.stringVar(kivd, "kivd", "", "kivd binary");
    fs.stringVar(portFile, "port-file", "", "host path of the file kivd writes its port to");
    fs.stringVar(launcher, "launcher", "auto", "auto|bwrap|unshare");
    fs.stringVar(bwrap, "bwrap", "", "bwrap to use");
    fs.stringVar(fuseFlag, "fuse-overlayfs", "", "fuse-overlayfs to use");
    fs.stringVar(idmapFlag, "idmap", "auto", "auto|single|subuid");
    fs.boolVar(foreground, "foreground", false, "stay attached (the WSL keeper): exit when stdin closes");
    fs.durationVar(timeout, "timeout", 30s, "wait this long for kivd");
    fs.stringVar(overlay, "overlay", "auto", "auto|fuse (fuse-overlayfs only)");
    fs.stringVar(shadowStore, "shadow-store", "", "the kiv's own store of build folders (shadows; as root only)");
    fs.multiVar(shadows, "shadow", "ID=DST: a build folder of the project bound from <shadow-store>/ID (repeat)");
    fs.multiVar(shadowLazy, "shadow-lazy",
                "DIR=MARKER[,MARKER]: a folder kivd may shadow mid-chat (repeat; default: required.json's)");
    fs.multiVar(binds, "bind", "SRC=DST (repeat)");
    fs.multiVar(roBinds, "ro-bind", "SRC=DST read-only (repeat)");
    fs.multiVar(env, "env", "K=V for kivd (repeat)");
    auto parsed = fs.parse(args);
    // The token comes as an --env value: it must not stay readable in /proc/PID/cmdline.
    fs.scrub("env");
    if (!parsed) return parsed;
    if (kiv.empty() || store.empty() || image.empty() || kivd.empty() || portFile.empty())
        return fail("--kiv, --store, --image, --kivd and --port-file are needed");

    kiv = absPath(kiv);
    store = absPath(store);
    kivd = absPath(kivd);
    portFile = absPath(portFile);
    auto t0 = Clock::now();
    auto msSince = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(); };
    std::string egress = envValue(env, "KIVD_EGRESS");

    // The sandbox folder is locked for the whole of up: two starts on one folder would share one upper
    // layer, which overlayfs leaves undefined.
    // Other users stay out: a set-user-id file that the sandbox writes into its upper layer must not
    // be runnable from the host path.
    if (auto r = kiv::oci::mkdirAll(kiv, 0700); !r) return r;
    if (::chmod(kiv.c_str(), 0700) != 0) return kiv::failOS("chmod", kiv);
    auto folderLock = lockKiv(kiv);
    if (!folderLock) return std::unexpected(folderLock.error());
    kiv::oci::Store st{store, nullptr};

    // Reuse.
    auto previous = readState(kiv);
    if (alive(previous, kiv)) {
        int64_t port = readPort(portFile);
        // A record without a port is a start that never finished: it is ended like a stale one.
        if (previous->port > 0 && port > 0 && portOpen(port) && previous->egress == egress) {
            if (kivImage(kiv) != image && plainID(image)) {
                if (auto lock = st.lock(image)) (void)recordImageUse(store, kiv, image);
            }
            emit(upAnswer(*previous, port, true, msSince()));
            folderLock->reset();
            if (foreground) keep(nullptr);
            return {};
        }
        killSandboxTree(pid_t(previous->pid), kiv);
    }
    removeShadowMade(kiv);

    // Image.
    std::optional<kiv::oci::Image> img;
    // The images may hold set-user-id files of their owners: the folder is private (a store made
    // before it was has it made so here).
    (void)::chmod((store + "/images").c_str(), 0700);
    {
        auto lock = st.lock(image);
        if (!lock) return std::unexpected(lock.error());
        img = st.lookup(image);
        if (!img) return fail("image " + image + " is not unpacked");
        if (auto r = recordImageUse(store, kiv, image); !r) return r;
    }

    // Folder.
    for (const char* d : {"/upper", "/work"})
        if (auto r = kiv::oci::mkdirAll(kiv + d, 0755); !r) return r;
    ::unlink(portFile.c_str());

    // Launcher and id map.
    if (launcher == "auto") launcher = ::geteuid() != 0 ? "bwrap" : "unshare";
    IDMap idmap = detectIDMap(idmapFlag);
    if (idmapFlag == "subuid" && idmap.mode != "subuid")
        return fail("no subordinate ids for this user (newuidmap, /etc/subuid)");

    // The spec.
    std::vector<BindSpec> bindList;
    for (const auto& [values, ro] : {std::pair{&binds, false}, {&roBinds, true}}) {
        for (const auto& v : *values) {
            auto b = parseBind(v);
            if (!b) return std::unexpected(b.error());
            b->ro = ro;
            bindList.push_back(*b);
        }
    }
    std::string self = selfExe();
    std::string fuse = findTool(fuseFlag, "fuse-overlayfs");
    Spec spec;
    spec.env = kivdEnv(img->env.value_or(std::vector<std::string>{}), env);
    spec.aptRoot = ::geteuid() != 0 && idmap.mode == "single";
    spec.hostname = "tarvik-kiv";
    spec.noKernelOverlay = overlay == "fuse";
    if (spec.noKernelOverlay && fuse.empty()) return fail("--overlay fuse: fuse-overlayfs is not installed");

    {
        auto hosts = kiv::readFile("/etc/hosts");
        std::string text = hosts ? *hosts : "";
        while (!text.empty() && text.back() == '\n') text.pop_back();
        text += "\n127.0.1.1\ttarvik-kiv\n";
        if (auto r = kiv::writeFile(kiv + "/hosts", text, 0644); !r) return r;
    }

    std::string resolv = resolvFile();
    LaunchCommand cmd;
    bool bubblewrap = launcher != "unshare";
    if (!bubblewrap) {
        std::string unshare = findTool("", "unshare");
        if (unshare.empty()) return fail("unshare (util-linux) is missing");
        spec.lower = st.RootFS(image);
        spec.upper = kiv + "/upper";
        spec.work = kiv + "/work";
        spec.merged = kiv + "/merged";
        spec.fuse = fuse;
        spec.kivd = kivd;
        spec.resolv = resolv;
        spec.hosts = kiv + "/hosts";
        spec.binds = bindList;
        spec.initOut = kiv + "/init.json";
        spec.root = true;
        ::mkdir(spec.merged.c_str(), 0755);
        if (!shadowStore.empty() && !shadows.empty()) {
            std::vector<LazyRule> rules;
            for (const auto& v : shadowLazy) {
                auto r = parseLazyRule(v);
                if (!r) return std::unexpected(r.error());
                rules.push_back(*r);
            }
            auto plan = planShadows(kiv, shadowStore, shadows, envValue(env, "KIVD_ROOT"), bindList, rules);
            if (!plan) return std::unexpected(plan.error());
            spec.shadowStore = plan->store;
            spec.shadowProject = plan->project;
            spec.shadows = plan->binds;
        }
        cmd = unshareCommand(unshare, self, kiv);
    } else {
        std::string bw = findBwrap(bwrap);
        if (bw.empty()) return fail("bubblewrap (bwrap) is not installed");
        auto plan = bwrapCommand({bw, st.RootFS(image), kiv, self, kivd, idmap.mode == "subuid", resolv, fuse, bindList});
        spec.lower = "/.tarv/lower";
        spec.upper = "/.tarv/kiv/upper";
        spec.work = "/.tarv/kiv/work";
        spec.merged = "/.tarv/merged";
        spec.fuse = plan.fuse;
        spec.kivd = "/.tarv/kivd";
        spec.resolv = plan.resolv;
        spec.hosts = "/.tarv/kiv/hosts";
        spec.binds = plan.binds;
        spec.initOut = "/.tarv/kiv/init.json";
        spec.root = false;
        cmd = std::move(plan.cmd);
    }
    if (auto r = writeJSONFile(kiv + "/spec.json", specJSON(spec)); !r) return r;

    // Start.
    std::string logPath = kiv + "/kivd.log";
    Fd log(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!log) return kiv::failOS("open", logPath);
    ProcessOptions so;
    so.env = {kLauncherPath};
    so.stdoutFd = log.get();
    so.stderrFd = log.get();
    so.setsid = true;
    // The pipes go with the subuid words of the bubblewrap line, whatever the launcher was called.
    bool pipes = bubblewrap && idmap.mode == "subuid";
    Fd infoR, infoW, blockR, blockW;
    if (pipes) {
        int a[2], b[2];
        if (::pipe2(a, O_CLOEXEC) != 0) return kiv::failOS("pipe", "");
        infoR = Fd(a[0]);
        infoW = Fd(a[1]);
        if (::pipe2(b, O_CLOEXEC) != 0) return kiv::failOS("pipe", "");
        blockR = Fd(b[0]);
        blockW = Fd(b[1]);
        so.fds = {{infoW.get(), 3}, {blockR.get(), 4}};
    }
    ::unlink((kiv + "/init.json").c_str());
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    ProvisionalState record(kiv + "/state.json");
    auto started = spawnProcess(cmd.program, cmd.args, so);
    if (!started) return std::unexpected(started.error());
    pid_t pid = *started;
    State state;
    state.pid = pid;
    state.launcher = launcher;
    state.idmap = idmap.mode;
    state.image = image;
    state.version = std::string(kVersionLabel);
    state.egress = egress;
    if (auto r = record.write(state); !r) {
        killLauncher(pid);
        return r;
    }
    if (pipes) {
        infoW.reset();
        blockR.reset();
        if (auto r = mapIDs(infoR.get(), blockW.get(), idmap); !r) {
            killLauncher(pid);
            return fail("subordinate ids", r.error());
        }
        infoR.reset();
        blockW.reset();
    }

    // Readiness: kivd's port file appearing wakes the wait, as does the launcher's end (its pidfd);
    // the timed recheck covers file systems that report no changes.
    Fd pidfd(int(::syscall(SYS_pidfd_open, pid, 0)));
    FolderWatch watch(parentDir(portFile), kiv);
    auto recheck = watch ? 100ms : 15ms;
    auto deadline = Clock::now() + timeout;
    int64_t port = 0;
    for (;;) {
        if (Clock::now() >= deadline) {
            killLauncher(pid);
            return fail("kivd did not answer in " + kiv::durationText(timeout) + ": " + tail(logPath, 600));
        }
        watch.arm();
        port = readPort(portFile);
        if (port > 0 && portOpen(port)) break;
        int status = 0;
        bool exited = false;
        if (pidfd) {
            struct pollfd p[2] = {{pidfd.get(), POLLIN, 0}, {watch.fd(), POLLIN, 0}};
            int n = ::poll(p, watch ? 2 : 1, int(recheck.count()));
            if (n > 0 && (p[0].revents & POLLIN)) exited = ::waitpid(pid, &status, 0) == pid;
            if (n > 0 && (p[1].revents & POLLIN)) watch.drain();
        } else {
            exited = ::waitpid(pid, &status, WNOHANG) == pid;
            if (!exited) std::this_thread::sleep_for(15ms);
        }
        if (exited) return fail("the kiv exited at start (" + waitText(status) + "): " + tail(logPath, 600));
    }

    // Ready: later orphans are no business of this kivrun.
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    InitReport rep;
    if (auto text = kiv::readFile(kiv + "/init.json")) {
        if (auto r = parseInitReport(*text)) rep = *r;
    }
    recordShadowMade(kiv, rep.made);
    state.port = port;
    state.overlay = rep.overlay;
    state.started = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    state.shadows = rep.shadows;
    (void)writeJSONFile(kiv + "/state.json", stateJSON(state));
    record.keep();

    emit(upAnswer(state, port, false, msSince()));
    log.reset();
    folderLock->reset();
    if (foreground) keep([pid] { killLauncher(pid); });
    return {};
}

}  // namespace kivrun
