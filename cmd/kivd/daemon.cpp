/*
 * Starts kivd and serves its connections. kivdMain handles --version, reopens missing standard
 * streams and hands PID 1 to runInit unless KIVD_INIT_CHILD is set. It then blocks SIGTERM and
 * SIGINT, loads the config, prepares shadows and the user, writes the baseline when none exists
 * and sets up egress before it listens. Each connection runs serve on a detached thread with its
 * own copy of the config. The shared activeConns and lastActivity let the idle thread exit only
 * when no connection is open, and ownPort holds the port actually bound.
 */
#include "cmd/kivd/daemon.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "cmd/kivd/baseline.h"
#include "cmd/kivd/config.h"
#include "cmd/kivd/egress.h"
#include "cmd/kivd/shims.h"
#include "cmd/kivd/log.h"
#include "cmd/kivd/serve.h"
#include "cmd/kivd/shadows.h"
#include "cmd/kivd/user.h"
#include "common/fs.h"
#include "common/text.h"

namespace kivd {

using namespace std::chrono_literals;

std::atomic<int64_t> activeConns{0};
std::atomic<int64_t> lastActivity{0};
std::atomic<int> ownPort{0};

namespace {

int64_t wallNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

[[noreturn]] void die(const std::string& msg) {
    logf(msg);
    ::_exit(1);
}

// host:port as Go's net.Listen("tcp", ...) takes it: an empty host listens on every address. Hosts are
// numeric or "localhost": a static program cannot rely on the image's name-service libraries.
kiv::Result<int> listenTCP(const std::string& addr) {
    // The last colon splits host from port, so "[::1]:7777" keeps the IPv6 colons in the host; the
    // brackets are stripped next.
    auto colon = addr.rfind(':');
    if (colon == std::string::npos)
        return kiv::fail("listen tcp " + addr + ": address " + addr + ": missing port in address");
    std::string host = addr.substr(0, colon), portText = addr.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    int64_t port = 0;
    // Port 0 is accepted and lets the kernel pick a port, which boundPort reads back.
    if (!parseInt(portText, port) || port < 0 || port > 65535)
        return kiv::fail("listen tcp " + addr + ": address " + portText + ": invalid port");
    if (host == "localhost") host = "127.0.0.1";

    sockaddr_storage ss{};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    // An empty host, as in ":7777", listens on the IPv6 any address with IPV6_V6ONLY cleared, so
    // IPv4 clients reach it too.
    bool dual = host.empty();
    if (dual) {
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_any;
        v6->sin6_port = htons(uint16_t(port));
        len = sizeof *v6;
    } else if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(uint16_t(port));
        len = sizeof *v4;
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(uint16_t(port));
        len = sizeof *v6;
    } else {
        return kiv::fail("listen tcp " + addr + ": lookup " + host + ": no such host");
    }
    kiv::Fd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd && dual) {  // no IPv6 in this network namespace
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_ANY);
        v4->sin_port = htons(uint16_t(port));
        len = sizeof *v4;
        dual = false;
        fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    }
    if (!fd) return kiv::fail("listen tcp " + addr + ": socket: " + kiv::errnoText(errno), errno);
    int one = 1, zero = 0;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (dual) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0)
        return kiv::fail("listen tcp " + addr + ": bind: " + kiv::errnoText(errno), errno);
    if (::listen(fd.get(), 4096) != 0)
        return kiv::fail("listen tcp " + addr + ": listen: " + kiv::errnoText(errno), errno);
    return fd.release();
}

int boundPort(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // Gives 0 when the name cannot be read; any family other than IPv4 is read as IPv6.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

// Ends the process: the made folders go, the listener closes, nothing waits for running commands.
[[noreturn]] void shutdownDaemon(int listener) {
    removeMade();
    ::close(listener);
    ::_exit(0);
}

void idleExit(std::chrono::nanoseconds idle, int listener) {
    // Starting the clock here counts idleness from when the thread starts, not from lastActivity's
    // initial zero.
    lastActivity = wallNs();
    for (;;) {
        // Checking 20 times per idle period, for example every 30 s for 10 minutes, lets the exit
        // come at most a twentieth of the period late.
        std::this_thread::sleep_for(idle / 20);
        // An open connection blocks the exit however long ago the last accept or close was, so a
        // long-running command keeps kivd alive.
        if (activeConns.load() == 0 && wallNs() - lastActivity.load() > idle.count()) {
            logf("idle for " + kiv::durationText(idle) + ": exiting");
            shutdownDaemon(listener);
        }
    }
}

}  // namespace

int kivdMain(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::string v = std::string(version) + "\n";
        (void)kiv::writeAll(1, v);
        return 0;
    }
    // Standard streams that are not open would be handed out as pipe or socket descriptors.
    for (int fd = 0; fd < 3; ++fd)
        if (::fcntl(fd, F_GETFD) < 0) ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    const char* initChild = ::getenv("KIVD_INIT_CHILD");
    if (::getpid() == 1 && (!initChild || !*initChild)) return runInit(argc, argv);

    // Blocked before any thread starts; the signal task takes them with sigwait.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    Config cfg = loadConfig();
    if (cfg.token.empty()) die("KIVD_TOKEN is not set");
    initShadows(cfg.shadows, cfg);

    struct stat st;
    // A missing baseline file means first boot; prepareUser is told this before the baseline walk
    // runs.
    bool firstBoot = ::stat(kBaselinePath, &st) != 0;
    prepareUser(firstBoot, cfg);
    if (firstBoot) {
        auto t0 = std::chrono::steady_clock::now();
        auto [count, err] = writeBaseline();
        logf("baseline: " + std::to_string(count) + " entries in " +
             kiv::durationText(std::chrono::steady_clock::now() - t0) + " (err=" + (err ? "<nil>" : err.error().msg) +
             ")");
    }
    if (!cfg.egress.empty()) {
        if (auto r = startEgress(cfg.egress, cfg); !r) die("egress: " + r.error().msg);
    } else {
        clearEgress();
    }

    auto lis = listenTCP(cfg.listen);
    if (!lis) die("listen: " + lis.error().msg);
    int listener = *lis;
    // When the listen address gives port 0, this is the port the kernel chose, and it is what the
    // port file receives.
    ownPort = boundPort(listener);

    if (!cfg.portFile.empty()) (void)kiv::writeFileAtomic(cfg.portFile, std::to_string(ownPort.load()) + "\n", 0644);

    if (cfg.idle.count() > 0) std::thread([idle = cfg.idle, listener] { idleExit(idle, listener); }).detach();

    std::thread([stop, listener] {
        int sig = 0;
        // sigwait is retried until it returns a signal; either of the two signals ends the
        // process.
        while (::sigwait(&stop, &sig) != 0) {}
        shutdownDaemon(listener);
    }).detach();

    logf(std::string("ready ") + version + " listen=" + cfg.listen + " uid=" + std::to_string(cfg.uid));

    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EBADF || errno == EINVAL) ::_exit(0);  // the listener was closed
            if (errno == EINTR) continue;
            logf("accept: " + kiv::errnoText(errno));
            // Other errors back off for 50 ms instead of spinning; running out of descriptors is
            // one example.
            std::this_thread::sleep_for(50ms);
            continue;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // The count goes up before the thread starts, so the idle thread cannot exit between
        // accept and serve. It is undone below when the thread cannot be created.
        ++activeConns;
        lastActivity = wallNs();
        try {
            // cfg is captured by copy, so each connection holds its own settings.
            std::thread([fd, cfg] {
                serve(fd, cfg);
                --activeConns;
                lastActivity = wallNs();
            }).detach();
        } catch (const std::system_error& e) {
            logf(std::string("accept: ") + e.what());
            ::close(fd);
            --activeConns;
        }
    }
}

}  // namespace kivd
