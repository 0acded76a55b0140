/*
 * An HTTP proxy that lets commands reach only allowed hosts. startProxy accepts on its own thread
 * and runs proxyConn for each client on a detached thread, within the activeClients cap. proxyConn
 * reads request heads through FdStream, a blocking socket adapted for Beast's parsers; CONNECT to
 * port 443 goes to tunnel, absolute http URLs on port 80 go to forward, and anything else gets a
 * 403 with an X-Tarvik-Blocked header. forward rebuilds the head, streams bodies in 64 KiB pieces
 * and keeps reusable upstream sockets in the mutex-guarded global pool.
 */
#include "cmd/kivd/proxy.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "cmd/kivd/egress.h"
#include "cmd/kivd/log.h"
#include "cmd/kivd/net.h"

namespace kivd {

namespace http = boost::beast::http;
namespace asio = boost::asio;
using error_code = boost::system::error_code;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto kHeaderLimit = 30s;          // a client's request headers, from the wait for them
// Each dialTCP call gets this limit across all of its resolved addresses.
constexpr auto kDialLimit = 15s;
constexpr auto kResponseHeaderLimit = 60s;  // upstream's answer to a forwarded request
// Kept connections older than this are dropped by take and by sweep.
constexpr auto kPoolIdle = 90s;
// put evicts the oldest connection of a host:port once two are kept.
constexpr size_t kPoolPerHost = 2;
constexpr uint32_t kMaxHeader = 128 << 10;  // a request or response head
constexpr int kMaxClients = 512;  // connections served at once; more are closed at accept
// The size of each body piece copied in forward, and part of the read buffer's room.
constexpr size_t kChunk = 64 * 1024;
// Bodies are streamed, never held, so they need no limit. (An empty optional would be the natural
// "none", but this Beast compares a length against it as if it were below every value.)
// What a connection's read buffer may hold: a whole head, or a body piece on its way through.
constexpr size_t kMaxBuffered = kMaxHeader + 2 * kChunk;
constexpr uint64_t kNoBodyLimit = std::numeric_limits<uint64_t>::max();

// Removed in both directions by dropHop, along with any header named in Connection;
// Transfer-Encoding goes because forward chooses the framing for each hop itself.
const char* const kHopHeaders[] = {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authorization",
                                   "Proxy-Authenticate", "Te", "Trailer", "Transfer-Encoding", "Upgrade"};

// Incremented by the accept thread before a client thread starts; decremented when proxyConn
// returns or when the thread cannot be created.
std::atomic<int> activeClients{0};

// Gives a std::string_view over the same characters, without copying.
std::string_view sv(boost::beast::string_view s) { return {s.data(), s.size()}; }

// A blocking socket as Beast's synchronous stream, each read bounded by an optional deadline.
class FdStream {
public:
    // The descriptor is borrowed: closing it stays with the caller's kiv::Fd.
    explicit FdStream(int fd) : fd_(fd) {}
    // nullopt leaves reads blocking without limit; proxyConn and forward set a deadline only
    // around reading heads.
    void setDeadline(std::optional<Steady::time_point> d) { deadline_ = d; }

    template <class Buffers>
    size_t read_some(const Buffers& bufs, error_code& ec) {
        ec = {};
        for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
            asio::mutable_buffer b = *it;
            if (b.size() == 0) continue;
            if (deadline_ && !waitReadable(ec)) return 0;
            for (;;) {
                ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) ec = error_code(errno, boost::system::system_category());
                else if (n == 0) ec = asio::error::eof;
                return n > 0 ? size_t(n) : 0;
            }
        }
        return 0;
    }
    template <class Buffers>
    size_t read_some(const Buffers& bufs) {
        return orThrow([&](error_code& ec) { return read_some(bufs, ec); });
    }
    template <class Buffers>
    size_t write_some(const Buffers& bufs, error_code& ec) {
        ec = {};
        for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
            asio::const_buffer b = *it;
            if (b.size() == 0) continue;
            for (;;) {
                ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) ec = error_code(errno, boost::system::system_category());
                return n > 0 ? size_t(n) : 0;
            }
        }
        return 0;
    }
    template <class Buffers>
    size_t write_some(const Buffers& bufs) {
        return orThrow([&](error_code& ec) { return write_some(bufs, ec); });
    }

private:
    // The throwing forms Beast's stream concept asks for; the proxy itself uses the error_code forms.
    template <class F>
    static size_t orThrow(F op) {
        error_code ec;
        size_t n = op(ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

    // The remaining time is recomputed on every pass, so an interrupted or empty poll never
    // extends the deadline. The timeout is capped at 2^30 ms so it fits the int poll takes.
    bool waitReadable(error_code& ec) {
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Steady::now()).count();
            if (left <= 0) {
                ec = asio::error::timed_out;
                return false;
            }
            pollfd p{fd_, POLLIN, 0};
            int r = ::poll(&p, 1, int(std::min<long>(left, 1 << 30)));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                ec = error_code(errno, boost::system::system_category());
                return false;
            }
            if (r > 0) return true;
        }
    }

    int fd_;
    std::optional<Steady::time_point> deadline_;
};

// ASCII-only lowering, independent of the locale, used for the scheme and the Expect value.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// -1 marks a non-hex character, which makes parseAbsoluteUrl reject the host.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Log lines carry client text: control bytes would forge or break lines.
std::string printable(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

// Idle upstream connections for plain-HTTP forwarding, a few per host:port.
class Pool {
public:
    // The newest entry (the back) is tried first. Stale and readable entries are dropped and
    // closed by their Fd, and the key is erased once its list runs empty. An empty Fd means none
    // was usable.
    kiv::Fd take(const std::string& key) {
        std::lock_guard lock(mu_);
        auto it = idle_.find(key);
        if (it == idle_.end()) return {};
        auto& list = it->second;
        while (!list.empty()) {
            auto [since, fd] = std::move(list.back());
            list.pop_back();
            if (Steady::now() - since > kPoolIdle) continue;
            // A kept connection that is readable now was closed or sent something unasked: not reusable.
            pollfd p{fd.get(), POLLIN, 0};
            // A zero-timeout poll: any readiness or an error disqualifies the connection.
            if (::poll(&p, 1, 0) != 0) continue;
            return std::move(fd);
        }
        idle_.erase(it);
        return {};
    }
    // Entries are kept oldest first, so a full list loses its front and the back stays the newest.
    void put(const std::string& key, kiv::Fd fd) {
        std::lock_guard lock(mu_);
        auto& list = idle_[key];
        if (list.size() >= kPoolPerHost) list.erase(list.begin());
        list.emplace_back(Steady::now(), std::move(fd));
        // Sweeping runs only once more than 256 host:port keys are held.
        if (idle_.size() > 256) sweep();
    }

private:
    // First drops expired entries and empty keys; if more than 256 keys remain, removes keys in
    // map order, which is lexicographic.
    void sweep() {
        for (auto it = idle_.begin(); it != idle_.end();) {
            std::erase_if(it->second, [](const auto& e) { return Steady::now() - e.first > kPoolIdle; });
            it = it->second.empty() ? idle_.erase(it) : std::next(it);
        }
        while (idle_.size() > 256) idle_.erase(idle_.begin());
    }
    std::mutex mu_;
    std::map<std::string, std::vector<std::pair<Steady::time_point, kiv::Fd>>> idle_;
};

// One instance shared by all client threads; its mutex serialises take and put.
Pool pool;

// Heads and bodies go out in separate writes: without this each second write waits for an ACK.
void setNoDelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Example: 403 and "Forbidden" give "HTTP/1.1 403 Forbidden\r\n".
std::string statusLine(int code, std::string_view reason) {
    return "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason) + "\r\n";
}

// A short answer of our own with a plain-text body.
bool answer(int fd, int code, std::string_view reason, std::string_view body, bool keepAlive,
            std::string_view extra = {}) {
    std::string msg = statusLine(code, reason);
    msg += "Content-Type: text/plain; charset=utf-8\r\n";
    msg += extra;
    msg += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (!keepAlive) msg += "Connection: close\r\n";
    msg += "\r\n";
    msg += body;
    return bool(sendAll(fd, msg));
}

// After an answer of our own that ends the connection: unread request bytes would turn the close into
// a reset that can cost the client the answer, so they are read and dropped for a short while first.
void closeAfterAnswer(int fd) {
    ::shutdown(fd, SHUT_WR);
    // The drain stops after one second, after 4 MiB, or when the client closes or a read fails,
    // whichever comes first.
    auto deadline = Steady::now() + 1s;
    char buf[16384];
    for (size_t total = 0; total < (4u << 20);) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, int(left)) <= 0) break;
        // MSG_DONTWAIT after poll keeps even a spurious wakeup from blocking.
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        total += size_t(n);
    }
}

// A 403 whose header and body name the refused host.
bool blocked(int fd, std::string_view host, bool keepAlive) {
    std::string extra = "X-Tarvik-Blocked: " + std::string(host) + "\r\n";
    return answer(fd, 403, "Forbidden", blockedBody(host), keepAlive, extra);
}

// Always asks to close; callers return right after, ending the client connection.
bool badGateway(int fd, const std::string& err) {
    return answer(fd, 502, "Bad Gateway", "tarvik: " + err + "\n", false);
}

// Writes every field as stored, in order, with repeated names kept as separate lines.
std::string headText(const http::fields& h) {
    std::string out;
    for (const auto& f : h) {
        out += std::string(f.name_string()) + ": " + std::string(f.value()) + "\r\n";
    }
    return out;
}

// Writes one piece of a body, in chunked framing when asked.
bool writeBody(int fd, std::string_view data, bool chunked) {
    if (data.empty()) return true;
    if (!chunked) return bool(sendAll(fd, data));
    char size[32];
    int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return sendAll(fd, std::string_view(size, size_t(n))) && sendAll(fd, data) && sendAll(fd, "\r\n");
}

// CONNECT: a raw tunnel once the target passed the allow-list. Always ends the client connection.
void tunnel(int client, const std::string& target, boost::beast::flat_buffer& buf) {
    std::string host, port;
    // A target without a colon becomes the host with an empty port, so the check below refuses it.
    if (!splitHostPort(target, host, port)) host = target;
    if (port != "443" || !allowedHost(host)) {
        logf("egress: blocked CONNECT " + printable(maskPassword(target)));
        if (blocked(client, host, false)) closeAfterAnswer(client);
        return;
    }
    auto up = dialTCP(target, kDialLimit);
    if (!up) {
        badGateway(client, up.error().msg);
        return;
    }
    // The client must get the 200 line before any upstream byte reaches it.
    if (!sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n")) return;
    // Bytes the client sent right behind its request head go first.
    if (buf.size() > 0) {
        auto d = buf.data();
        if (!sendAll(up->get(), std::string_view(static_cast<const char*>(d.data()), d.size()))) return;
        // Emptied so the buffered bytes are not sent twice.
        buf.consume(buf.size());
    }
    int upFd = up->get();
    std::thread toUpstream;
    try {
        toUpstream = std::thread([client, upFd] {
            if (spliceAll(client, upFd)) closeWrite(upFd);
            else ::shutdown(upFd, SHUT_RDWR);
        });
    } catch (const std::system_error&) {
        // Without a second thread the function returns: up closes at scope exit and the caller's
        // Fd closes the client.
        return;
    }
    (void)spliceAll(upFd, client);
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(upFd, SHUT_RDWR);
    // Both sockets were shut down first, so the other splice ends and the join cannot hang;
    // joining before return keeps up's descriptor open while that thread still uses it.
    toUpstream.join();
}

// One plain-HTTP request through to an allowed origin and its answer back. Returns whether the
// client connection can carry another request.
bool forward(int client, FdStream& cs, boost::beast::flat_buffer& cbuf, http::request_parser<http::buffer_body>& rp,
             const AbsoluteUrl& url) {
    auto& req = rp.get();
    bool clientKeep = req.keep_alive();
    http::fields head;
    // Copied so hop-by-hop, Host and Content-Length can be removed without touching the parser's
    // own message.
    for (const auto& f : req) head.insert(f.name_string(), f.value());
    dropHop(head);
    // Host is rebuilt from the URL, and Content-Length is written again below from the parser's
    // length.
    head.erase(http::field::host);
    head.erase(http::field::content_length);
    bool expectContinue = false;
    // Expect: 100-continue is handled here: it is not passed upstream, and the client gets 100
    // Continue once the upstream head is written, just before its body is read.
    if (auto e = head.find(http::field::expect); e != head.end() && lower(sv(e->value())) == "100-continue") {
        expectContinue = true;
        head.erase(http::field::expect);
    }
    // A parser that is not done after the head means a body follows. Without a Content-Length, the
    // body is re-chunked toward upstream.
    bool hasBody = !rp.is_done();
    bool chunkedUp = hasBody && !rp.content_length();
    // An IPv6 host is bracketed. proxyConn lets through only an empty port or "80", so Host is "h"
    // or "h:80".
    std::string hostHeader = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    if (!url.port.empty()) hostHeader += ":" + url.port;

    std::string upHead = std::string(req.method_string()) + " " + url.target + " HTTP/1.1\r\n";
    upHead += "Host: " + hostHeader + "\r\n";
    upHead += headText(head);
    if (hasBody) {
        if (chunkedUp) upHead += "Transfer-Encoding: chunked\r\n";
        else upHead += "Content-Length: " + std::to_string(*rp.content_length()) + "\r\n";
    }
    upHead += "\r\n";

    // The pool key is that Host text, so "h" and "h:80" are kept apart.
    std::string key = hostHeader;
    // An empty port means 80 for the dial.
    std::string dialTo = (url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host) + ":" +
                         (url.port.empty() ? "80" : url.port);
    // A request with a body goes on a fresh connection; one without may take a kept one, and is sent
    // again on a fresh one when the kept one turns out closed before any answer came.
    kiv::Fd up;
    boost::beast::flat_buffer ubuf(kMaxBuffered);
    std::optional<http::response_parser<http::buffer_body>> resp;
    // Loops only when a kept connection fails before any answer; a fresh connection's failure
    // answers 502 and ends the client connection.
    for (int attempt = 0;; ++attempt) {
        // Only the first attempt of a request without a body may take a kept connection; every
        // retry dials fresh.
        up = attempt == 0 && !hasBody ? pool.take(key) : kiv::Fd();
        bool reused = bool(up);
        if (!up) {
            auto d = dialTCP(dialTo, kDialLimit);
            if (!d) {
                badGateway(client, d.error().msg);
                return false;
            }
            up = std::move(*d);
            setNoDelay(up.get());
        }
        bool sent = bool(sendAll(up.get(), upHead));
        if (!sent && reused) continue;
        if (!sent) {
            badGateway(client, "write to origin: " + kiv::errnoText(errno));
            return false;
        }
        if (hasBody) {
            if (expectContinue && !sendAll(client, "HTTP/1.1 100 Continue\r\n\r\n")) return false;
            std::vector<char> chunk(kChunk);
            while (!rp.is_done()) {
                // buffer_body writes into the buffer and counts size down, so the bytes read are
                // the chunk size minus what is left.
                req.body().data = chunk.data();
                req.body().size = chunk.size();
                error_code ec;
                http::read_some(cs, cbuf, rp, ec);
                // need_buffer only means the buffer is full and is handled like success.
                if (ec == http::error::need_buffer) ec = {};
                // A client read error in mid-body ends the connection without an answer.
                if (ec) return false;
                size_t n = chunk.size() - req.body().size;
                if (!writeBody(up.get(), std::string_view(chunk.data(), n), chunkedUp)) {
                    badGateway(client, "write to origin: " + kiv::errnoText(errno));
                    return false;
                }
            }
            if (chunkedUp && !sendAll(up.get(), "0\r\n\r\n")) {
                badGateway(client, "write to origin: " + kiv::errnoText(errno));
                return false;
            }
        }

        FdStream us(up.get());
        // Cleared on each attempt so bytes from a failed kept connection never reach the next
        // parse.
        ubuf.consume(ubuf.size());
        error_code ec;
        for (;;) {
            // A fresh parser for each head: 1xx interim answers other than 101 are read and
            // dropped, and the next head is read in their place.
            resp.emplace();
            resp->header_limit(kMaxHeader);
            resp->body_limit(kNoBodyLimit);
            // skip tells the parser that an answer to HEAD has no body, whatever its length
            // headers say.
            if (req.method() == http::verb::head) resp->skip(true);
            // The 60-second limit covers only the head; body reads later are unbounded.
            us.setDeadline(Steady::now() + kResponseHeaderLimit);
            http::read_header(us, ubuf, *resp, ec);
            us.setDeadline(std::nullopt);
            if (ec) break;
            int status = resp->get().result_int();
            if (status < 100 || status >= 200 || status == 101) break;  // interim answers are ours to drop
        }
        if (!ec) break;
        bool closed = ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset;
        // A retry happens only when a kept connection was closed and nothing of an answer arrived.
        if (closed && reused && ubuf.size() == 0) continue;
        badGateway(client, ec == asio::error::timed_out ? std::string("net/http: timeout awaiting response headers")
                           : closed                     ? std::string("EOF")
                                                        : ec.message());
        return false;
    }
    auto& res = resp->get();
    int status = res.result_int();
    http::fields rh;
    for (const auto& f : res) rh.insert(f.name_string(), f.value());
    dropHop(rh);
    // Done right after the head means no body follows, as for HEAD or a zero length.
    bool noBody = resp->is_done();
    bool lengthKnown = bool(resp->content_length());
    // A body of unknown length is re-chunked for an HTTP/1.1 client. An HTTP/1.0 client gets it
    // unframed, followed by a close.
    bool chunkedDown = !noBody && !lengthKnown && req.version() >= 11;
    bool closeAfter = !noBody && !lengthKnown && !chunkedDown;  // an HTTP/1.0 client reads to the end
    if (!lengthKnown) rh.erase(http::field::content_length);
    if (lengthKnown && !noBody) rh.set(http::field::content_length, std::to_string(*resp->content_length()));
    // An empty reason phrase is replaced by the standard one for the status code.
    std::string down = statusLine(status, sv(res.reason().empty() ? http::obsolete_reason(res.result()) : res.reason()));
    down += headText(rh);
    if (chunkedDown) down += "Transfer-Encoding: chunked\r\n";
    // The client connection stays open only when the client asked for it and the body is framed.
    bool keep = clientKeep && !closeAfter;
    if (!keep) down += "Connection: close\r\n";
    down += "\r\n";
    if (!sendAll(client, down)) return false;

    FdStream us(up.get());
    std::vector<char> chunk(kChunk);
    while (!resp->is_done()) {
        res.body().data = chunk.data();
        res.body().size = chunk.size();
        error_code ec;
        http::read_some(us, ubuf, *resp, ec);
        if (ec == http::error::need_buffer) ec = {};
        if (ec == http::error::end_of_stream || ec == asio::error::eof) {
            // Only a body that runs to the origin's close ends this way; anything else is cut short.
            if (!lengthKnown && !res.chunked()) break;
            return false;
        }
        if (ec) return false;
        size_t n = chunk.size() - res.body().size;
        if (!writeBody(client, std::string_view(chunk.data(), n), chunkedDown)) return false;
    }
    if (chunkedDown && !sendAll(client, "0\r\n\r\n")) return false;
    // Upstream goes back to the pool only when the answer is complete, upstream allows keep-alive
    // and no extra bytes are buffered.
    if (resp->is_done() && res.keep_alive() && ubuf.size() == 0) pool.put(key, std::move(up));
    return keep;
}

}  // namespace

std::string blockedBody(std::string_view host) {
    return "tarvik: " + std::string(host) +
           " is not reachable: this session is offline, so mock the service (package installs from the "
           "registries still work)\n";
}

std::string maskPassword(std::string_view url) {
    size_t start = 0;
    if (auto s = url.find("://"); s != std::string_view::npos) start = s + 3;
    size_t end = url.find_first_of("/?#", start);
    std::string_view auth = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    auto at = auth.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    auto colon = auth.find(':');
    if (colon == std::string_view::npos || colon > at) return std::string(url);
    return std::string(url.substr(0, start + colon + 1)) + "xxxxx" + std::string(url.substr(start + at));
}

// Names listed in Connection values are split at commas, trimmed of spaces and tabs, and removed,
// then the fixed list is removed: "Connection: close, X-Trace" removes X-Trace and Connection.
void dropHop(http::fields& h) {
    std::vector<std::string> named;
    for (auto it = h.find(http::field::connection); it != h.end() && it->name() == http::field::connection; ++it) {
        std::string_view v = sv(it->value());
        while (!v.empty()) {
            auto comma = v.find(',');
            std::string_view piece = v.substr(0, comma);
            while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
            while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
            if (!piece.empty()) named.emplace_back(piece);
            v = comma == std::string_view::npos ? std::string_view{} : v.substr(comma + 1);
        }
    }
    // Names are collected first so no Connection field is erased while it is being iterated.
    for (const auto& n : named) h.erase(n);
    for (const char* n : kHopHeaders) h.erase(n);
}

bool parseAbsoluteUrl(std::string_view s, AbsoluteUrl& out) {
    auto sep = s.find("://");
    if (sep == std::string_view::npos || sep == 0) return false;
    std::string_view scheme = s.substr(0, sep);
    for (char c : scheme)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    std::string_view rest = s.substr(sep + 3);
    size_t end = rest.find_first_of("/?#");
    std::string_view auth = rest.substr(0, end);
    std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
    if (auto at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
    std::string_view host = auth, port;
    if (!auth.empty() && auth.front() == '[') {
        auto close = auth.find(']');
        if (close == std::string_view::npos) return false;
        host = auth.substr(1, close - 1);
        std::string_view after = auth.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return false;
            port = after.substr(1);
        }
    } else if (auto colon = auth.rfind(':'); colon != std::string_view::npos) {
        host = auth.substr(0, colon);
        port = auth.substr(colon + 1);
    }
    for (char c : port)
        if (c < '0' || c > '9') return false;
    std::string decoded;
    for (size_t i = 0; i < host.size(); ++i) {
        if (host[i] == '%') {
            // A '%' needs two more characters: "a%4" is rejected.
            if (i + 2 >= host.size()) return false;
            int hi = hexValue(host[i + 1]), lo = hexValue(host[i + 2]);
            if (hi < 0 || lo < 0) return false;
            decoded += char(hi * 16 + lo);
            i += 2;
        } else {
            decoded += host[i];
        }
    }
    out.scheme = lower(scheme);
    out.rawHost = std::string(host);
    out.host = std::move(decoded);
    out.port = std::string(port);
    // A target that is empty or starts with '?' gets a leading '/'.
    out.target = tail.empty() || tail.front() != '/' ? "/" + std::string(tail) : std::string(tail);
    return true;
}

// One request per pass on a kept-alive connection. buf lives across requests, so bytes a client
// sent ahead for the next request stay in it.
void proxyConn(kiv::Fd client) {
    int fd = client.get();
    setNoDelay(fd);
    FdStream cs(fd);
    boost::beast::flat_buffer buf(kMaxBuffered);
    for (;;) {
        http::request_parser<http::buffer_body> rp;
        rp.header_limit(kMaxHeader);
        rp.body_limit(kNoBodyLimit);
        // The 30-second limit also covers the idle wait between requests on a kept connection.
        cs.setDeadline(Steady::now() + kHeaderLimit);
        error_code ec;
        http::read_header(cs, buf, rp, ec);
        cs.setDeadline(std::nullopt);
        // End of stream and timeouts end the connection quietly.
        if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::timed_out) return;
        if (ec) {
            // Parse errors, which are outside the system category, get a 400; socket errors just
            // close.
            if (ec.category() != boost::system::system_category() && answer(fd, 400, "Bad Request", "400 Bad Request", false))
                closeAfterAnswer(fd);
            return;
        }
        auto& req = rp.get();
        if (req.method() == http::verb::connect) {
            // CONNECT always ends the client connection, whether or not the tunnel opened.
            tunnel(fd, std::string(req.target()), buf);
            return;
        }
        AbsoluteUrl url;
        bool absolute = parseAbsoluteUrl(sv(req.target()), url);
        // The host named in a refusal: rawHost from an absolute URL, otherwise the Host header
        // with any port stripped.
        std::string host = url.rawHost;
        if (!absolute) {
            std::string port;
            if (!splitHostPort(sv(req[http::field::host]), host, port)) host = std::string(req[http::field::host]);
        }
        // Only the http scheme, port 80 or none, and a decoded host that allowedHost accepts pass.
        if (!absolute || url.scheme != "http" || !(url.port.empty() || url.port == "80") || !allowedHost(url.host)) {
            logf("egress: blocked " + printable(std::string(req.method_string())) + " " +
                 printable(maskPassword(sv(req.target()))));
            // The refused request's body is not read: the connection ends with the answer.
            if (blocked(fd, host, false)) closeAfterAnswer(fd);
            return;
        }
        // The loop goes on only while forward reports that the connection can carry another
        // request.
        if (!forward(fd, cs, buf, rp, url)) return;
    }
}

// Takes ownership of the listening socket for a detached accept thread. EBADF or EINVAL ends the
// loop; other accept errors are logged and retried after 50 ms.
void startProxy(kiv::Fd listener) {
    std::thread([ln = std::move(listener)] {
        for (;;) {
            int fd = ::accept4(ln.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EBADF || errno == EINVAL) return;
                logf("egress: accept: " + kiv::errnoText(errno));
                std::this_thread::sleep_for(50ms);
                continue;
            }
            kiv::Fd c(fd);
            // Over the cap, c closes at the end of this pass, so the client is dropped without an
            // answer.
            if (activeClients.load() >= kMaxClients) continue;
            // Counted before the thread starts so the cap includes threads still starting; if
            // creation throws, the count is undone and the client socket is closed.
            ++activeClients;
            try {
                std::thread([c = std::move(c)]() mutable {
                    proxyConn(std::move(c));
                    --activeClients;
                }).detach();
            } catch (const std::system_error&) {
                --activeClients;
            }
        }
    }).detach();
}

}  // namespace kivd
