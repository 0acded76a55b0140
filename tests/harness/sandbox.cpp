#include "tests/harness/sandbox.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/proc.h"
#include "common/spawn.h"

namespace kivtest {

using namespace std::chrono_literals;

namespace {

// The init stage: runs as the first process of the new PID and mount namespaces.
constexpr const char* kInitScript = R"SH(set -e
lower=$1 stage=$2 persist=$3 kivd=$4 net=$5
shift 5
upper=$stage/t
if [ -n "$persist" ]; then upper=$persist; else mount -t tmpfs -o mode=0755 tmpfs "$upper"; fi
mkdir -p "$upper/upper" "$upper/work"
m=$stage/root
mount -t overlay overlay -o "lowerdir=$lower,upperdir=$upper/upper,workdir=$upper/work" "$m"
mkdir -p "$m/proc" "$m/dev" "$m/sys" "$m/run" "$m/tmp" "$m/opt/tarvik/bin"
chmod 1777 "$m/tmp"
mount -t proc -o nosuid,nodev,noexec proc "$m/proc"
mount --rbind /dev "$m/dev"
mount -t tmpfs -o nosuid,nodev,mode=1777 tmpfs "$m/dev/shm" || true
mount --rbind /sys "$m/sys"
mount -o remount,bind,ro "$m/sys"
[ -e "$m/opt/tarvik/bin/kivd" ] || : > "$m/opt/tarvik/bin/kivd"
mount --bind "$kivd" "$m/opt/tarvik/bin/kivd"
mount -o remount,bind,ro "$m/opt/tarvik/bin/kivd"
while [ $# -ge 2 ]; do
  inside=$1 host=$2
  shift 2
  if [ -d "$host" ]; then mkdir -p "$m$inside"; else mkdir -p "$(dirname "$m$inside")"; [ -e "$m$inside" ] || : > "$m$inside"; fi
  mount --bind "$host" "$m$inside"
done
# A port file left in a kept upper layer would announce the previous start's port.
rm -f "$m$KIVD_PORT_FILE" "$m$KIVD_PORT_FILE.tmp"
if [ "$net" = 1 ]; then ip link set lo up; fi
cd "$m"
mkdir -p .oldroot
pivot_root . .oldroot
umount -l /.oldroot
rmdir /.oldroot
exec /opt/tarvik/bin/kivd
)SH";

std::string readText(const std::string& path) {
    auto r = kiv::readFile(path);
    return r ? *r : std::string();
}

}  // namespace

kiv::Result<std::unique_ptr<Sandbox>> Sandbox::start(SandboxOptions opts) {
    std::unique_ptr<Sandbox> sb(new Sandbox());
    sb->stage_ = std::make_unique<TempDir>("kivtest-sb");
    const std::string& stage = sb->stage_->path();
    ::mkdir((stage + "/t").c_str(), 0755);
    ::mkdir((stage + "/root").c_str(), 0755);
    writeFile(stage + "/init.sh", kInitScript);

    auto& env = opts.env;
    env.try_emplace("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
    env.try_emplace("KIVD_LISTEN", "127.0.0.1:0");
    env.try_emplace("KIVD_PORT_FILE", "/run/kivtest.port");
    env.try_emplace("KIVD_TOKEN", "test-token");
    sb->token_ = env["KIVD_TOKEN"];
    sb->portFile_ = env["KIVD_PORT_FILE"];
    sb->ownNetwork_ = opts.ownNetwork;
    if (opts.lower.empty()) opts.lower = busyboxRoot();
    if (opts.kivd.empty()) opts.kivd = std::string(KIV_BIN_DIR) + "/kivd";

    std::vector<std::string> args = {"unshare", "-m", "-p", "-f", "--propagation", "private"};
    if (opts.ownNetwork) args.push_back("-n");
    args.push_back("--");
    args.push_back("/bin/sh");
    args.push_back(stage + "/init.sh");
    for (const std::string& a : {opts.lower, stage, opts.persist, opts.kivd, std::string(opts.ownNetwork ? "1" : "0")})
        args.push_back(a);
    for (const auto& [inside, host] : opts.binds) {
        args.push_back(inside);
        args.push_back(host);
    }
    std::vector<std::string> envList;
    for (const auto& [k, v] : env) envList.push_back(k + "=" + v);
    kiv::SpawnOptions o;
    o.program = "unshare";
    o.argv = args;
    o.env = envList;
    o.searchPath = true;
    std::string logPath = stage + "/kivd.log";
    o.fds = {kiv::SpawnFd::null(0), kiv::SpawnFd::open(1, logPath, O_WRONLY | O_CREAT | O_APPEND),
             kiv::SpawnFd::copy(1, 2)};
    auto launcher = kiv::spawn(o);
    if (!launcher) return kiv::fail("spawn unshare: " + launcher.error().msg);
    sb->launcher_ = *launcher;

    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
        int status;
        if (::waitpid(sb->launcher_, &status, WNOHANG) == sb->launcher_) {
            sb->status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            sb->launcher_ = -1;
            return kiv::fail("sandbox ended with status " + std::to_string(*sb->status_) + ": " + sb->log());
        }
        if (sb->pid1_ < 0) {
            auto kids = kiv::childrenOf(sb->launcher_);
            if (kids && !kids->empty()) sb->pid1_ = kids->front();
        }
        // The port file is looked up only once kivd runs, so the path is read inside the new root.
        if (sb->pid1_ > 0 && readText("/proc/" + std::to_string(sb->pid1_) + "/comm") == "kivd\n") {
            std::string port = readText(sb->hostPath(sb->portFile_));
            if (!port.empty() && port.back() == '\n') {
                sb->port_ = std::stoi(port);
                return sb;
            }
        }
        std::this_thread::sleep_for(5ms);
    }
    std::string log = sb->log();
    sb->stop();
    return kiv::fail("sandbox did not write its port file in time: " + log);
}

Sandbox::~Sandbox() { stop(); }

std::string Sandbox::hostPath(const std::string& inside) const {
    return "/proc/" + std::to_string(pid1_) + "/root" + inside;
}

std::string Sandbox::log() const { return stage_ ? readText(stage_->path() + "/kivd.log") : ""; }

kiv::Result<kiv::Fd> Sandbox::dial() const {
    kiv::Result<kiv::Fd> out = kiv::fail("dial: not run");
    auto connect = [&] {
        kiv::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            out = kiv::failOS("dial", "127.0.0.1:" + std::to_string(port_));
            return;
        }
        int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        out = std::move(fd);
    };
    if (!ownNetwork_) {
        connect();
        return out;
    }
    // A thread of its own enters the sandbox's network; the socket keeps working from any thread.
    std::thread([&] {
        kiv::Fd ns(::open(("/proc/" + std::to_string(pid1_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC));
        if (!ns || ::setns(ns.get(), CLONE_NEWNET) != 0) {
            out = kiv::failOS("setns", "net");
            return;
        }
        connect();
    }).join();
    return out;
}

void Sandbox::signal(int sig) const {
    if (launcher_ > 0 && pid1_ > 0) ::kill(pid1_, sig);
}

std::optional<int> Sandbox::wait(int timeoutSec) {
    if (status_) return status_;
    if (launcher_ <= 0) return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
    for (;;) {
        int status;
        pid_t p = ::waitpid(launcher_, &status, WNOHANG);
        if (p == launcher_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            launcher_ = -1;
            return status_;
        }
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

int Sandbox::stop() {
    if (launcher_ > 0) {
        signal(SIGTERM);
        if (!wait(10)) {
            signal(SIGKILL);
            wait(10);
        }
    }
    stage_.reset();
    return status_.value_or(-1);
}

std::vector<pid_t> Sandbox::processes() const {
    std::vector<pid_t> out;
    if (pid1_ <= 0) return out;
    std::string want;
    {
        char buf[256];
        ssize_t n = ::readlink(("/proc/" + std::to_string(pid1_) + "/ns/pid").c_str(), buf, sizeof buf);
        if (n <= 0) return out;
        want.assign(buf, size_t(n));
    }
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        char* end;
        long pid = std::strtol(e->d_name, &end, 10);
        if (*end || pid <= 0) continue;
        char buf[256];
        ssize_t n = ::readlink(("/proc/" + std::string(e->d_name) + "/ns/pid").c_str(), buf, sizeof buf);
        if (n > 0 && std::string(buf, size_t(n)) == want) out.push_back(pid_t(pid));
    }
    ::closedir(d);
    return out;
}

}  // namespace kivtest
