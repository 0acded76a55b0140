/*
 * Finds the TCP ports listening where commands run and tunnels a client to one of them. listeners
 * reads the kernel's tcp and tcp6 tables, from inside the command network when there is one,
 * parses the rows in LISTEN state with parseProcNet and procIP, and keeps one address per port by
 * addrRank, leaving out kivd's own port. connectPort turns the chosen listener into an ordered
 * list of dial targets, dials them from inside the network and then copies bytes both ways on two
 * threads.
 */
#include "cmd/kivd/ports.h"

#include <algorithm>
#include <cstring>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <set>
#include <system_error>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "cmd/kivd/daemon.h"
#include "cmd/kivd/egress.h"
#include "cmd/kivd/net.h"
#include "proto/frame.h"

namespace kivd {

using namespace std::chrono_literals;

namespace {

// A line longer than this ends the parse: it and every later row are dropped.
constexpr size_t kMaxTableLine = 1 << 20;
// The limit is checked before each read, so the result can go past it by up to one 64 KiB buffer.
constexpr size_t kMaxTable = 64 << 20;  // a table larger than this is read only this far

// Returns -1 for anything that is not a hex digit, which callers treat as a bad field.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The address bytes of a standard text, or nothing when it is no IP address.
bool parseIP(std::string_view text, in6_addr& v6, bool& isV4) {
    // inet_pton needs a NUL-terminated string, so the view is copied.
    std::string t(text);
    in_addr v4{};
    if (::inet_pton(AF_INET, t.c_str(), &v4) == 1) {
        isV4 = true;
        v6 = {};
        v6.s6_addr[10] = v6.s6_addr[11] = 0xff;
        std::memcpy(&v6.s6_addr[12], &v4, 4);
        return true;
    }
    isV4 = false;
    return ::inet_pton(AF_INET6, t.c_str(), &v6) == 1;
}

// Returns empty when the file cannot be opened; a read error ends the read and keeps what came
// before it.
std::string readTable(const std::string& path) {
    std::string out;
    kiv::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return out;
    char buf[65536];
    while (out.size() < kMaxTable) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, size_t(n));
    }
    return out;
}

}  // namespace

// 8 hex digits are an IPv4 address, 32 an IPv6 one; other lengths and non-hex digits give "bad
// address".
kiv::Result<std::string> procIP(std::string_view hex) {
    if (hex.size() != 8 && hex.size() != 32) return kiv::fail("bad address");
    unsigned char b[16];
    size_t n = hex.size() / 2;
    for (size_t i = 0; i < n; ++i) {
        int hi = hexDigit(hex[2 * i]), lo = hexDigit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return kiv::fail("bad address");
        b[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    // The kernel prints each 32-bit word in host (little-endian) byte order.
    for (size_t w = 0; w < n; w += 4) {
        // Example: "0100007F" decodes to bytes 01 00 00 7F, the swap makes them 7F 00 00 01, which
        // prints as 127.0.0.1. IPv6 swaps each of its four words alike.
        std::swap(b[w], b[w + 3]);
        std::swap(b[w + 1], b[w + 2]);
    }
    char text[INET6_ADDRSTRLEN];
    // Ten zero bytes then FF FF is the IPv4-mapped form, printed dotted from its last four bytes.
    bool mapped = n == 16 && std::all_of(b, b + 10, [](unsigned char c) { return c == 0; }) && b[10] == 0xff &&
                  b[11] == 0xff;
    if (n == 4 || mapped) ::inet_ntop(AF_INET, n == 4 ? b : b + 12, text, sizeof text);
    else ::inet_ntop(AF_INET6, b, text, sizeof text);
    return std::string(text);
}

// The first line is the heading and is skipped. Up to five whitespace-separated fields are taken:
// sl, local address, remote address, state; only state 0A, hex for the kernel's TCP_LISTEN, is
// kept. A last line without a newline is still parsed.
std::vector<proto::Listener> parseProcNet(std::string_view table) {
    std::vector<proto::Listener> out;
    bool first = true;
    while (!table.empty()) {
        auto nl = table.find('\n');
        std::string_view line = table.substr(0, nl);
        table = nl == std::string_view::npos ? std::string_view{} : table.substr(nl + 1);
        if (line.size() > kMaxTableLine) break;
        if (first) {
            first = false;
            continue;
        }
        std::vector<std::string_view> fields;
        size_t i = 0;
        while (i < line.size() && fields.size() < 5) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
            size_t j = i;
            while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
            if (j > i) fields.push_back(line.substr(i, j - i));
            i = j;
        }
        // Rows with no state field are skipped; the state must match "0A" exactly, in upper case.
        if (fields.size() <= 3 || fields[3] != "0A") continue;
        std::string_view local = fields[1];
        auto colon = local.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view portHex = local.substr(colon + 1);
        // At most four hex digits keeps the port within 0 to 65535; "10000" is skipped.
        if (portHex.empty() || portHex.size() > 4) continue;
        int port = 0;
        bool ok = true;
        for (char c : portHex) {
            int d = hexDigit(c);
            if (d < 0) ok = false;
            // A bad digit counts as 0 here so the loop can finish; ok drops the row afterwards.
            port = port * 16 + std::max(d, 0);
        }
        // Port 0 is skipped.
        if (!ok || port == 0) continue;
        auto addr = procIP(local.substr(0, colon));
        if (!addr) continue;
        out.push_back({port, *addr});
    }
    return out;
}

int addrRank(std::string_view addr) {
    in6_addr a;
    bool v4;
    if (!parseIP(addr, a, v4)) return 3;
    if (v4) {
        uint32_t x;
        std::memcpy(&x, &a.s6_addr[12], 4);
        x = ntohl(x);
        if (x == 0) return 0;
        if ((x >> 24) == 127) return 1;
        return 2;
    }
    if (IN6_IS_ADDR_UNSPECIFIED(&a)) return 0;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return 1;
    return 2;
}

std::vector<proto::Listener> pickListeners(const std::vector<proto::Listener>& found, int own) {
    std::map<int, proto::Listener> held;
    for (const auto& l : found) {
        if (l.port == own) continue;
        auto it = held.find(l.port);
        if (it == held.end()) held.emplace(l.port, l);
        else if (addrRank(l.addr) < addrRank(it->second.addr)) it->second = l;
    }
    std::vector<proto::Listener> out;
    for (auto& [port, l] : held) out.push_back(l);
    return out;
}

// The tcp table is read before tcp6, which decides ties in pickListeners.
std::vector<proto::Listener> listeners() {
    std::vector<proto::Listener> found;
    for (const char* name : {"tcp", "tcp6"}) {
        std::string table;
        // When entering the network fails, inNet's error is dropped and the table stays empty, so
        // no listeners are reported from it.
        if (haveCommandNetwork()) {
            // Opened from a thread that stands in the command network, the file shows that network.
            (void)inNet([&]() -> kiv::Result<> {
                table = readTable(std::string("/proc/thread-self/net/") + name);
                return {};
            });
        } else {
            table = readTable(std::string("/proc/net/") + name);
        }
        auto ls = parseProcNet(table);
        found.insert(found.end(), ls.begin(), ls.end());
    }
    // The own port is read once per call from the shared atomic.
    return pickListeners(found, ownPort.load());
}

std::vector<std::string> dialTargets(int port, const std::vector<proto::Listener>& ls) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    auto add = [&](const std::string& host) {
        // Any host containing a colon is bracketed as an IPv6 literal; seen drops a target that is
        // already listed.
        std::string t = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
        if (seen.insert(t).second) out.push_back(t);
    };
    for (const auto& l : ls) {
        if (l.port != port) continue;
        in6_addr a;
        bool v4;
        // An address that does not parse ends the search, leaving only the loopback fallbacks.
        if (!parseIP(l.addr, a, v4)) break;
        if (addrRank(l.addr) == 0) {
            add("127.0.0.1");
            if (!v4) add("::1");
        } else {
            add(l.addr);
        }
        break;
    }
    add("127.0.0.1");
    add("::1");
    return out;
}

namespace {

// Both directions until each has ended; a failure in either closes both.
void pipeBoth(Conn& c, int dialled) {
    auto toServer = [&c, dialled] {
        // Bytes the client sent right behind the request line are already in the reader.
        bool ok = true;
        // Buffered bytes go out in pieces of at most 64 KiB before splicing starts, so they reach
        // the server ahead of later socket data.
        while (ok && c.r.buffered() > 0) {
            char buf[65536];
            auto n = c.r.readSome(buf, std::min(sizeof buf, c.r.buffered()));
            ok = n && sendAll(dialled, std::string_view(buf, *n));
        }
        // A normal end shuts down only the server's write side, so the server's answer can still
        // flow back (a half-close).
        if (ok && spliceAll(c.fd, dialled)) {
            closeWrite(dialled);
            return;
        }
        ::shutdown(dialled, SHUT_RDWR);
        ::shutdown(c.fd, SHUT_RDWR);
    };
    // The server-to-client copy runs on this thread.
    std::thread other;
    try {
        other = std::thread(toServer);
    } catch (const std::system_error&) {
        return;  // no thread for the second direction: both connections are closed by the callers
    }
    // A failure shuts both sockets for reading and writing, which also ends the splice in the
    // other thread.
    if (spliceAll(dialled, c.fd)) {
        closeWrite(c.fd);
    } else {
        ::shutdown(dialled, SHUT_RDWR);
        ::shutdown(c.fd, SHUT_RDWR);
    }
    // Joined before returning, so the dialled socket, owned by the caller, outlives the other
    // thread's use of it.
    other.join();
}

}  // namespace

// Refuses ports outside 1 to 65535 and kivd's own port. It then tries each target in order, each
// dial made from inside the command network with a 3-second limit, and stops at the first success.
void connectPort(Conn& c, Steady::time_point start, const proto::Request& req) {
    int64_t port = req.port;
    if (port <= 0 || port > 65535) {
        c.fail(start, "bad port " + std::to_string(port));
        return;
    }
    if (port == ownPort.load()) {
        c.fail(start, "that is the sandbox helper's own port");
        return;
    }
    kiv::Fd dialled;
    kiv::Error last("no target");
    // The listeners are read fresh for every request.
    for (const auto& target : dialTargets(int(port), listeners())) {
        auto r = inNet([&]() -> kiv::Result<> {
            auto fd = dialTCP(target, 3s);
            if (!fd) return std::unexpected(fd.error());
            dialled = std::move(*fd);
            return {};
        });
        if (r) break;
        // The last failure is kept for the error message sent to the client.
        last = r.error();
    }
    if (!dialled) {
        c.fail(start, "nothing answers on port " + std::to_string(port) + " in the sandbox: " + last.msg);
        return;
    }
    // TCP_NODELAY sends small writes at once instead of holding them until earlier data is
    // acknowledged.
    int one = 1;
    ::setsockopt(dialled.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The ok frame must precede the raw bytes; if it cannot be sent, the function returns and
    // dialled closes when it leaves scope.
    if (!c.frame(proto::kKindData, R"({"ok":true})")) return;
    pipeBoth(c, dialled.get());
}

}  // namespace kivd
