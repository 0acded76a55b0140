/*
 * Builds the offline command network. On a throwaway thread it creates a new network namespace,
 * brings its loopback up, keeps a descriptor to that namespace and opens a listener on its
 * loopback at a port the kernel chooses. startEgress then writes the shims and the login profile,
 * publishes the namespace descriptor and the port, and hands the listener to the proxy. Afterwards
 * inNet enters the namespace on a fresh thread for each call so commands start there, and
 * egressPort and egressEnv tell callers whether egress is on. Host checks compare against a
 * space-separated allow-list fixed at build time.
 */
#include "cmd/kivd/egress.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sched.h>
#include <system_error>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "cmd/kivd/log.h"
#include "cmd/kivd/proxy.h"
#include "cmd/kivd/shims.h"
#include "common/fs.h"
#include "common/text.h"

#ifndef KIV_ALLOW_HOSTS
#error "KIV_ALLOW_HOSTS (the egress allow-list) comes from the build"
#endif
#ifndef KIV_GOPROXY
#error "KIV_GOPROXY comes from the build"
#endif

namespace kivd {

namespace {

// Written once by startEgress before kivd listens, only read afterwards.
int netnsFD = -1;
// Zero until startEgress succeeds; egressPort, egressEnv and commandEnv treat a positive value as
// offline egress being on.
std::atomic<int> egressPortValue{0};

// Lower-cases ASCII letters only; every other byte passes through unchanged.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

}  // namespace

std::function<int()> unshareNet = [] { return ::unshare(CLONE_NEWNET); };

const std::vector<std::string>& allowHosts() {
    // Built once, on the first call. Splitting on single spaces drops the empty pieces that
    // doubled, leading or trailing spaces leave, so "a  b " gives two hosts.
    static const std::vector<std::string> hosts = [] {
        std::vector<std::string> out;
        std::string_view all = KIV_ALLOW_HOSTS;
        while (!all.empty()) {
            auto sp = all.find(' ');
            if (auto h = all.substr(0, sp); !h.empty()) out.emplace_back(h);
            all = sp == std::string_view::npos ? std::string_view{} : all.substr(sp + 1);
        }
        return out;
    }();
    return hosts;
}

bool allowedHost(std::string_view host) {
    std::string h = lower(host);
    // Only one trailing dot is dropped, so "Example.COM." matches "example.com" but
    // "example.com.." does not; subdomains of a listed host never match.
    if (!h.empty() && h.back() == '.') h.pop_back();
    for (const auto& a : allowHosts())
        if (h == a) return true;
    return false;
}

kiv::Result<> loopbackUp() {
    // Any AF_INET socket serves for the interface ioctls; the calling thread's namespace decides
    // which lo is changed.
    kiv::Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s) return kiv::fail("socket: " + kiv::errnoText(errno), errno);
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "lo");
    if (::ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) return kiv::fail("SIOCGIFFLAGS: " + kiv::errnoText(errno), errno);
    // Read-modify-write keeps the interface's other flags as they were.
    ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP);
    if (::ioctl(s.get(), SIOCSIFFLAGS, &ifr) != 0) return kiv::fail("SIOCSIFFLAGS: " + kiv::errnoText(errno), errno);
    return {};
}

namespace {

struct Made {
    kiv::Fd ln, ns;
    kiv::Result<> err;
};

// Runs on a thread of its own that ends with it: the thread's network namespace is changed for good.
Made makeCommandNetwork() {
    Made m;
    // On failure the steps below are skipped and the thread ends without a usable namespace.
    if (unshareNet() != 0) {
        int e = errno;
        m.err = kiv::fail("this sandbox cannot keep the session offline (no network namespace: " + kiv::errnoText(e) +
                              ")",
                          e);
        return m;
    }
    if (auto r = loopbackUp(); !r) {
        m.err = kiv::fail("loopback", r.error());
        return m;
    }
    // The descriptor keeps the namespace alive after this thread ends, and inNet's setns calls
    // enter it through this descriptor.
    m.ns.reset(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    if (!m.ns) {
        m.err = kiv::failOS("open", "/proc/thread-self/ns/net");
        return m;
    }
    m.ln.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A zero port asks the kernel for a free one, which boundPort reads back; the socket belongs
    // to the new namespace, so it listens only on that network's loopback.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!m.ln || ::bind(m.ln.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m.ln.get(), 1024) != 0)
        m.err = kiv::fail("listen tcp 127.0.0.1:0: " + kiv::errnoText(errno), errno);
    return m;
}

int boundPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

}  // namespace

kiv::Result<> startEgress(const std::string& mode, const Config&) {
    if (mode != "farm") return kiv::fail("unknown KIVD_EGRESS " + kiv::quote(mode));
    Made m;
    try {
        // The namespace change stays on this short-lived thread, and join makes m safe to read
        // afterwards; a failure to create the thread arrives as std::system_error.
        std::thread([&m] { m = makeCommandNetwork(); }).join();
    } catch (const std::system_error& e) {
        return kiv::fail(std::string("egress thread: ") + e.what());
    }
    // m.err carries the first failed step's error; ln and ns are then closed along with m.
    if (!m.err) return std::unexpected(m.err.error());
    if (auto r = writeShims(kShimDir); !r) return kiv::fail("shims", r.error());
    if (auto r = writeProfile(kProfilePath, kShimDir); !r) return kiv::fail("login shells", r.error());
    int port = boundPort(m.ln.get());
    // Published only after the shims and profile are written, so a failure above leaves
    // haveCommandNetwork false and inNet running op in place.
    netnsFD = m.ns.release();
    egressPortValue = port;
    startProxy(std::move(m.ln));
    logf("egress: farm proxy on 127.0.0.1:" + std::to_string(port) + ", commands in their own network");
    return {};
}

bool haveCommandNetwork() { return netnsFD >= 0; }

kiv::Result<> inNet(const std::function<kiv::Result<>()>& op) {
    // Without a command network, op runs on the caller's own thread.
    if (netnsFD < 0) return op();
    kiv::Result<> out;
    // A fresh thread per call: the namespace switch never reaches a thread that does other work.
    try {
        // The references captured here stay valid because join waits for the thread; if setns
        // fails, op never runs.
        std::thread([&] {
            if (::setns(netnsFD, CLONE_NEWNET) != 0) {
                out = kiv::fail("enter the sandbox network: " + kiv::errnoText(errno), errno);
                return;
            }
            out = op();
        }).join();
    } catch (const std::system_error& e) {
        return kiv::fail(std::string("enter the sandbox network: ") + e.what());
    }
    return out;
}

int egressPort() { return egressPortValue.load(); }

std::vector<std::pair<std::string, std::string>> egressEnv() {
    int port = egressPort();
    if (port <= 0) return {};
    std::string p = "http://127.0.0.1:" + std::to_string(port);
    // Loopback addresses bypass the proxy, so local services stay directly reachable.
    std::string none = "localhost,127.0.0.1,::1";
    // Upper- and lower-case spellings are both set, along with tool-specific names, because
    // different tools read different variables.
    return {{"GOPROXY", KIV_GOPROXY},
            {"HTTP_PROXY", p},
            {"HTTPS_PROXY", p},
            {"http_proxy", p},
            {"https_proxy", p},
            {"NO_PROXY", none},
            {"no_proxy", none},
            {"npm_config_proxy", p},
            {"npm_config_https_proxy", p},
            {"YARN_HTTP_PROXY", p},
            {"YARN_HTTPS_PROXY", p},
            {"PIP_PROXY", p},
            {"CARGO_HTTP_PROXY", p}};
}

}  // namespace kivd
