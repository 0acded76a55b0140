#include "http/client.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <limits>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "common/text.h"

namespace kiv::oci {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

Error Context::err() const {
    if (cancelled_->load()) return Error("context canceled");
    return Error("context deadline exceeded");
}

// ---- URLs ----

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool unreserved(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

int hexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string unescape(std::string_view s, bool plusSpace) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '%' && i + 2 < s.size() && hexVal(s[i + 1]) >= 0 && hexVal(s[i + 2]) >= 0) {
            out += static_cast<char>(hexVal(s[i + 1]) * 16 + hexVal(s[i + 2]));
            i += 2;
        } else if (plusSpace && s[i] == '+') {
            out += ' ';
        } else {
            out += s[i];
        }
    }
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::string queryEscape(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (unreserved(c)) out += static_cast<char>(c);
        else if (c == ' ') out += '+';
        else { out += '%'; out += hex[c >> 4]; out += hex[c & 15]; }
    }
    return out;
}

std::string pathEscape(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (unreserved(c) || c == '/' || c == ':' || c == '@' || c == '+' || c == '=' || c == ',' || c == ';' ||
            c == '$' || c == '&' || c == '!' || c == '*' || c == '\'' || c == '(' || c == ')')
            out += static_cast<char>(c);
        else { out += '%'; out += hex[c >> 4]; out += hex[c & 15]; }
    }
    return out;
}

std::map<std::string, std::vector<std::string>> parseQuery(std::string_view q) {
    std::map<std::string, std::vector<std::string>> out;
    while (!q.empty()) {
        auto amp = q.find('&');
        std::string_view part = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
        if (part.empty()) continue;
        auto eq = part.find('=');
        std::string key = unescape(part.substr(0, eq), true);
        std::string val = eq == std::string_view::npos ? "" : unescape(part.substr(eq + 1), true);
        out[key].push_back(val);
    }
    return out;
}

std::string encodeQuery(const std::map<std::string, std::vector<std::string>>& q) {
    std::string out;
    for (const auto& [k, vs] : q)
        for (const auto& v : vs) {
            if (!out.empty()) out += '&';
            out += queryEscape(k) + "=" + queryEscape(v);
        }
    return out;
}

bool isLoopbackHost(std::string_view host) {
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    if (iequals(host, "localhost") || (host.size() > 10 && iequals(host.substr(host.size() - 10), ".localhost")))
        return true;
    boost::system::error_code ec;
    auto a = asio::ip::make_address(std::string(host), ec);
    if (ec) return false;
    if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
    auto v6 = a.to_v6();
    if (v6.is_loopback()) return true;
    return v6.is_v4_mapped() && asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes()[0] == 127;
}

std::string Url::hostPort() const {
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (!port.empty()) h += ":" + port;
    return h;
}

std::string Url::portOrDefault() const {
    if (!port.empty()) return port;
    return scheme == "https" ? "443" : "80";
}

std::string Url::target() const {
    std::string t = path.empty() ? "/" : path;
    if (hasQuery) t += "?" + query;
    return t;
}

std::string Url::str() const {
    std::string s = scheme + "://";
    if (hasUserinfo) s += userinfo + "@";
    s += hostPort() + path;
    if (hasQuery) s += "?" + query;
    if (hasFragment) s += "#" + fragment;
    return s;
}

Result<Url> parseUrl(std::string_view s) {
    Url u;
    auto colon = s.find("://");
    if (colon == std::string_view::npos || colon == 0) return fail("parse " + quote(s) + ": missing protocol scheme");
    for (char c : s.substr(0, colon))
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return fail("parse " + quote(s) + ": first path segment in URL cannot contain colon");
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return fail("parse " + quote(s) + ": net/url: invalid control character in URL");
    u.scheme = lower(s.substr(0, colon));
    std::string_view rest = s.substr(colon + 3);
    if (auto h = rest.find('#'); h != std::string_view::npos) {
        u.fragment = std::string(rest.substr(h + 1));
        u.hasFragment = true;
        rest = rest.substr(0, h);
    }
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        u.query = std::string(rest.substr(q + 1));
        u.hasQuery = true;
        rest = rest.substr(0, q);
    }
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    u.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        u.userinfo = std::string(authority.substr(0, at));
        u.hasUserinfo = true;
        authority = authority.substr(at + 1);
    }
    std::string_view hostPart = authority, portPart;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return fail("parse " + quote(s) + ": missing ']' in host");
        hostPart = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return fail("parse " + quote(s) + ": invalid port after host");
            portPart = after.substr(1);
        }
    } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
        hostPart = authority.substr(0, c);
        portPart = authority.substr(c + 1);
    }
    for (char c : portPart)
        if (c < '0' || c > '9') return fail("parse " + quote(s) + ": invalid port " + quote(":" + std::string(portPart)) + " after host");
    u.host = std::string(hostPart);
    u.port = std::string(portPart);
    return u;
}

Result<Url> resolveUrl(const Url& base, std::string_view ref) {
    if (ref.find("://") != std::string_view::npos) {
        auto colon = ref.find("://");
        bool schemeOK = colon > 0 && std::all_of(ref.begin(), ref.begin() + colon, [](char c) {
                            return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                        });
        if (schemeOK) return parseUrl(ref);
    }
    if (ref.starts_with("//")) return parseUrl(base.scheme + ":" + std::string(ref));
    Url u = base;
    u.hasFragment = false;
    u.fragment.clear();
    std::string_view r = ref;
    if (auto h = r.find('#'); h != std::string_view::npos) {
        u.fragment = std::string(r.substr(h + 1));
        u.hasFragment = true;
        r = r.substr(0, h);
    }
    std::string_view q;
    bool hasQ = false;
    if (auto p = r.find('?'); p != std::string_view::npos) {
        q = r.substr(p + 1);
        hasQ = true;
        r = r.substr(0, p);
    }
    if (!r.empty()) {
        std::string path;
        if (r.starts_with('/')) path = std::string(r);
        else {
            auto cut = base.path.rfind('/');
            path = (cut == std::string::npos ? "/" : base.path.substr(0, cut + 1)) + std::string(r);
        }
        // Remove dot segments.
        std::vector<std::string> segs;
        size_t i = 1;
        bool trailing = false;
        while (i <= path.size()) {
            auto next = path.find('/', i);
            std::string seg = path.substr(i, next == std::string::npos ? std::string::npos : next - i);
            trailing = next == std::string::npos && (seg == "." || seg == "..");
            if (seg == "..") { if (!segs.empty()) segs.pop_back(); }
            else if (seg != ".") segs.push_back(seg);
            if (next == std::string::npos) break;
            i = next + 1;
            if (i == path.size()) { segs.push_back(""); break; }
        }
        std::string out;
        for (auto& sg : segs) out += "/" + sg;
        if (trailing || out.empty()) out += "/";
        u.path = out;
        u.query.clear();
        u.hasQuery = false;
    }
    if (hasQ || !r.empty()) {
        u.query = std::string(q);
        u.hasQuery = hasQ;
    }
    return u;
}

std::string HttpResponse::header(std::string_view name) const {
    for (const auto& h : headers)
        if (iequals(h.name, name)) return h.value;
    return "";
}

// ---- proxies ----

namespace {

std::string envAny(const char* upper, const char* lowerName) {
    if (const char* v = std::getenv(upper); v && *v) return v;
    if (const char* v = std::getenv(lowerName); v && *v) return v;
    return "";
}

// NO_PROXY: "*", or entries of host names, domain suffixes (".example.com" or "example.com"
// matching subdomains too), IP addresses and CIDR ranges, each with an optional port.
bool noProxyMatch(std::string_view noProxy, const Url& u) {
    std::string host = lower(u.host);
    std::string port = u.portOrDefault();
    boost::system::error_code ec;
    auto hostIP = asio::ip::make_address(host, ec);
    bool isIP = !ec;
    std::string_view list = noProxy;
    while (!list.empty()) {
        auto comma = list.find(',');
        std::string entry = lower(std::string(list.substr(0, comma)));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        while (!entry.empty() && std::isspace(static_cast<unsigned char>(entry.front()))) entry.erase(0, 1);
        while (!entry.empty() && std::isspace(static_cast<unsigned char>(entry.back()))) entry.pop_back();
        if (entry.empty()) continue;
        if (entry == "*") return true;
        if (auto slash = entry.find('/'); slash != std::string::npos) {
            if (!isIP) continue;
            auto net = asio::ip::make_address(entry.substr(0, slash), ec);
            if (ec) continue;
            int bits = std::atoi(entry.c_str() + slash + 1);
            auto bytesOf = [](const asio::ip::address& a) {
                std::vector<unsigned char> b;
                if (a.is_v4()) { auto x = a.to_v4().to_bytes(); b.assign(x.begin(), x.end()); }
                else { auto x = a.to_v6().to_bytes(); b.assign(x.begin(), x.end()); }
                return b;
            };
            auto hb = bytesOf(hostIP), nb = bytesOf(net);
            if (hb.size() != nb.size() || bits < 0 || bits > static_cast<int>(hb.size() * 8)) continue;
            bool match = true;
            for (int i = 0; i < bits && match; i++)
                match = ((hb[i / 8] >> (7 - i % 8)) & 1) == ((nb[i / 8] >> (7 - i % 8)) & 1);
            if (match) return true;
            continue;
        }
        std::string ehost = entry, eport;
        if (entry.starts_with('[')) {
            auto close = entry.find(']');
            if (close == std::string::npos) continue;
            ehost = entry.substr(1, close - 1);
            if (close + 1 < entry.size() && entry[close + 1] == ':') eport = entry.substr(close + 2);
        } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
            auto c = entry.find(':');
            ehost = entry.substr(0, c);
            eport = entry.substr(c + 1);
        }
        if (!eport.empty() && eport != port) continue;
        if (isIP) {
            auto e = asio::ip::make_address(ehost, ec);
            if (!ec && e == hostIP) return true;
            continue;
        }
        if (ehost.starts_with("*.")) ehost = ehost.substr(1);
        if (ehost.starts_with('.')) {
            if (host.ends_with(ehost) || host == ehost.substr(1)) return true;
        } else if (host == ehost || (host.size() > ehost.size() && host.ends_with("." + ehost))) {
            return true;
        }
    }
    return false;
}

}  // namespace

ProxyConfig ProxyConfig::fromEnvironment() {
    return ProxyConfig{envAny("HTTP_PROXY", "http_proxy"), envAny("HTTPS_PROXY", "https_proxy"),
                       envAny("NO_PROXY", "no_proxy")};
}

std::optional<Url> ProxyConfig::proxyFor(const Url& u) const {
    if (isLoopbackHost(u.host)) return std::nullopt;
    const std::string& p = u.scheme == "https" ? httpsProxy : httpProxy;
    if (p.empty() || noProxyMatch(noProxy, u)) return std::nullopt;
    auto parsed = parseUrl(p);
    if (!parsed) parsed = parseUrl("http://" + p);  // a bare "host:port"
    if (!parsed || parsed->host.empty()) return std::nullopt;
    return *parsed;
}

// ---- connections ----

struct HttpClient::Impl {
    asio::ssl::context tls{asio::ssl::context::tls_client};
    std::mutex mu;
    struct Idle {
        std::unique_ptr<Conn> conn;
        Clock::time_point since;
    };
    std::map<std::string, std::deque<Idle>> idle;
    Impl() {
        tls.set_verify_mode(asio::ssl::verify_peer);
        // The system store; OpenSSL takes SSL_CERT_FILE and SSL_CERT_DIR over it when they are set.
        boost::system::error_code ec;
        tls.set_default_verify_paths(ec);
        SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
    }
    std::unique_ptr<Conn> take(const std::string& key, std::chrono::milliseconds idleTimeout);
    void put(const std::string& key, std::unique_ptr<Conn> c, std::chrono::milliseconds idleTimeout);
};

struct HttpClient::Conn {
    asio::io_context ioc;
    tcp::socket sock{ioc};
    std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls;
    beast::flat_buffer buf;
    bool reused = false;

    void shut() {
        boost::system::error_code ec;
        sock.shutdown(tcp::socket::shutdown_both, ec);
        sock.close(ec);
    }

    // Runs the io_context until done is set, the context ends or the op deadline passes; on an
    // end or time-out the socket is closed and the op drained.
    Result<> wait(const Context& ctx, std::optional<Clock::time_point> opDeadline, bool& done,
                  boost::system::error_code& ec, const char* timeoutText) {
        ioc.restart();
        std::optional<Error> stop;
        while (!done) {
            auto now = Clock::now();
            if (ctx.done()) stop = ctx.err();
            else if (opDeadline && now >= *opDeadline) stop = Error(timeoutText);
            if (stop) {
                shut();
                ioc.restart();
                while (!done) ioc.run_one();
                return std::unexpected(*stop);
            }
            auto slice = std::chrono::milliseconds(100);
            if (opDeadline) slice = std::min(slice, std::chrono::duration_cast<std::chrono::milliseconds>(*opDeadline - now) + std::chrono::milliseconds(1));
            ioc.run_one_for(slice);
        }
        if (!ec) return {};
        ErrorKind kind = ErrorKind::Other;
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) kind = ErrorKind::ClosedPeer;
        else if (ec == http::error::partial_message) kind = ErrorKind::UnexpectedEof;
        return fail(ec.message(), kind);
    }

    template <class F>
    void withStream(F&& f) {
        if (tls) f(*tls);
        else f(sock);
    }
};

std::unique_ptr<HttpClient::Conn> HttpClient::Impl::take(const std::string& key, std::chrono::milliseconds idleTimeout) {
    std::lock_guard lk(mu);
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    auto now = Clock::now();
    while (!it->second.empty()) {
        auto c = std::move(it->second.back());
        it->second.pop_back();
        if (now - c.since < idleTimeout) {
            c.conn->reused = true;
            return std::move(c.conn);
        }
        c.conn->shut();
    }
    return nullptr;
}

void HttpClient::Impl::put(const std::string& key, std::unique_ptr<Conn> c, std::chrono::milliseconds idleTimeout) {
    std::lock_guard lk(mu);
    auto& q = idle[key];
    auto now = Clock::now();
    std::erase_if(q, [&](Idle& i) { return now - i.since >= idleTimeout; });
    q.push_back(Idle{std::move(c), now});
}

namespace {

using Conn = HttpClient::Conn;

// Streams one response body; the connection goes back to the pool once the body was read to
// its end and the server keeps it open.
class BodyReader : public ReadCloser {
public:
    BodyReader(std::unique_ptr<Conn> c, std::unique_ptr<http::response_parser<http::buffer_body>> p,
               std::weak_ptr<HttpClient::Impl> pool, std::string key, Context ctx, std::chrono::milliseconds idle)
        : c_(std::move(c)), p_(std::move(p)), pool_(std::move(pool)), key_(std::move(key)), ctx_(std::move(ctx)),
          idle_(idle) {}
    ~BodyReader() override { (void)close(); }

    Result<size_t> read(char* out, size_t n) override {
        if (pending_) return std::unexpected(*std::exchange(pending_, std::nullopt));
        if (!c_) return fail("http: read on closed response body");
        if (n == 0) return size_t{0};
        auto& body = p_->get().body();
        while (!p_->is_done()) {
            body.data = out;
            body.size = n;
            bool done = false;
            boost::system::error_code ec;
            c_->withStream([&](auto& s) {
                http::async_read_some(s, c_->buf, *p_, [&](boost::system::error_code e, size_t) { ec = e; done = true; });
            });
            auto r = c_->wait(ctx_, std::nullopt, done, ec, "");
            size_t got = n - body.size;
            if (ec == http::error::need_buffer) r = {};
            if (!r) {
                broken_ = true;
                Error e = r.error();
                if (e.kind == ErrorKind::ClosedPeer || e.kind == ErrorKind::UnexpectedEof) e.msg = "unexpected EOF";
                if (got > 0) { pending_ = e; return got; }
                return std::unexpected(e);
            }
            if (got > 0) return got;
        }
        return size_t{0};
    }

    Result<> close() override {
        if (!c_) return {};
        auto pool = pool_.lock();
        if (pool && !broken_ && p_->is_done() && p_->keep_alive()) pool->put(key_, std::move(c_), idle_);
        else c_->shut();
        c_.reset();
        return {};
    }

private:
    std::unique_ptr<Conn> c_;
    std::unique_ptr<http::response_parser<http::buffer_body>> p_;
    std::weak_ptr<HttpClient::Impl> pool_;
    std::string key_;
    Context ctx_;
    std::chrono::milliseconds idle_;
    bool broken_ = false;
    std::optional<Error> pending_;
};

bool isIPLiteral(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

}  // namespace

HttpClient::HttpClient() : impl_(std::make_shared<Impl>()) {}
HttpClient::~HttpClient() = default;

namespace {

Result<std::unique_ptr<Conn>> dial(const Context& ctx, const std::string& host, const std::string& port,
                                   std::chrono::milliseconds timeout) {
    auto c = std::make_unique<Conn>();
    auto deadline = Clock::now() + timeout;
    tcp::resolver res(c->ioc);
    tcp::resolver::results_type eps;
    bool done = false;
    boost::system::error_code ec;
    res.async_resolve(host, port, [&](boost::system::error_code e, tcp::resolver::results_type r) {
        ec = e;
        eps = std::move(r);
        done = true;
    });
    c->ioc.restart();
    while (!done) {
        if (ctx.done() || Clock::now() >= deadline) {
            res.cancel();
            while (!done) c->ioc.run_one();
            if (ctx.done()) return std::unexpected(ctx.err());
            return fail("dial tcp: lookup " + host + ": i/o timeout");
        }
        c->ioc.run_one_for(std::chrono::milliseconds(100));
    }
    if (ec) return fail("dial tcp: lookup " + host + ": " + ec.message());
    // Each address in turn, on a socket opened close-on-exec (asio's own would not be).
    std::optional<Error> last;
    for (const auto& entry : eps) {
        const tcp::endpoint ep = entry.endpoint();
        int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
        if (fd < 0) {
            last = Error(errnoText(errno), errno);
            continue;
        }
        boost::system::error_code aec;
        c->sock = tcp::socket(c->ioc);
        c->sock.assign(ep.protocol(), fd, aec);
        if (aec) {
            ::close(fd);
            last = Error(aec.message());
            continue;
        }
        done = false;
        c->sock.async_connect(ep, [&](boost::system::error_code e) { ec = e; done = true; });
        auto r = c->wait(ctx, deadline, done, ec, "i/o timeout");
        if (r) {
            c->sock.set_option(tcp::no_delay(true), aec);
            return c;
        }
        last = r.error();
        c->shut();
        if (ctx.done() || Clock::now() >= deadline) break;
    }
    std::string addr = host + ":" + port;
    return fail("dial tcp " + addr + ": " + (last ? last->msg : std::string("no addresses")));
}

Result<> handshake(const Context& ctx, Conn& c, asio::ssl::context& tlsCtx, const std::string& host,
                   std::chrono::milliseconds timeout) {
    c.tls = std::make_unique<asio::ssl::stream<tcp::socket&>>(c.sock, tlsCtx);
    SSL* ssl = c.tls->native_handle();
    if (isIPLiteral(host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl, host.c_str());
        SSL_set1_host(ssl, host.c_str());
    }
    bool done = false;
    boost::system::error_code ec;
    c.tls->async_handshake(asio::ssl::stream_base::client, [&](boost::system::error_code e) { ec = e; done = true; });
    auto r = c.wait(ctx, Clock::now() + timeout, done, ec, "net/http: TLS handshake timeout");
    if (!r) {
        long v = SSL_get_verify_result(ssl);
        if (v != X509_V_OK) return fail("tls: failed to verify certificate: " + std::string(X509_verify_cert_error_string(v)));
        return fail("tls: " + r.error().msg);
    }
    return {};
}

}  // namespace

std::string base64Encode(std::string_view s) {
    static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < s.size(); i += 3) {
        unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
        out += tbl[v >> 18]; out += tbl[(v >> 12) & 63]; out += tbl[(v >> 6) & 63]; out += tbl[v & 63];
    }
    if (i + 1 == s.size()) {
        unsigned v = (unsigned char)s[i] << 16;
        out += tbl[v >> 18]; out += tbl[(v >> 12) & 63]; out += "==";
    } else if (i + 2 == s.size()) {
        unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8;
        out += tbl[v >> 18]; out += tbl[(v >> 12) & 63]; out += tbl[(v >> 6) & 63]; out += '=';
    }
    return out;
}

namespace {

std::string proxyAuth(const Url& proxy) {
    if (!proxy.hasUserinfo) return "";
    auto colon = proxy.userinfo.find(':');
    std::string user = unescape(proxy.userinfo.substr(0, colon), false);
    std::string pass = colon == std::string::npos ? "" : unescape(proxy.userinfo.substr(colon + 1), false);
    return "Basic " + base64Encode(user + ":" + pass);
}

// Opens a tunnel through an HTTP proxy to target (host:port).
Result<> connectTunnel(const Context& ctx, Conn& c, const Url& proxy, const std::string& target,
                       std::chrono::milliseconds timeout) {
    http::request<http::empty_body> req{http::verb::connect, target, 11};
    req.set(http::field::host, target);
    if (auto a = proxyAuth(proxy); !a.empty()) req.set(http::field::proxy_authorization, a);
    bool done = false;
    boost::system::error_code ec;
    http::async_write(c.sock, req, [&](boost::system::error_code e, size_t) { ec = e; done = true; });
    auto deadline = Clock::now() + timeout;
    if (auto r = c.wait(ctx, deadline, done, ec, "i/o timeout"); !r) return fail("proxyconnect tcp: " + r.error().msg);
    http::response_parser<http::empty_body> p;
    p.skip(true);
    done = false;
    http::async_read_header(c.sock, c.buf, p, [&](boost::system::error_code e, size_t) { ec = e; done = true; });
    if (auto r = c.wait(ctx, deadline, done, ec, "i/o timeout"); !r) return fail("proxyconnect tcp: " + r.error().msg);
    if (p.get().result_int() != 200) {
        std::string reason(p.get().reason());
        return fail(reason.empty() ? "proxy refused CONNECT: HTTP " + std::to_string(p.get().result_int()) : reason);
    }
    if (c.buf.size() != 0) return fail("proxyconnect tcp: unexpected data after CONNECT reply");
    return {};
}

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

bool redirectKeepsAuthorization(const Url& from, const Url& to) {
    if (from.scheme == "https" && to.scheme != "https") return false;
    std::string f = lower(from.host), t = lower(to.host);
    if (t == f) return true;
    return t.size() > f.size() && t.ends_with(f) && t[t.size() - f.size() - 1] == '.' && !isIPLiteral(f);
}

Result<HttpResponse> HttpClient::get(const Context& ctx, const HttpRequest& req0) {
    auto u0 = parseUrl(req0.url);
    if (!u0) return std::unexpected(u0.error());
    Url u = *u0;
    std::vector<Header> headers = req0.headers;
    auto urlErr = [](const Url& x, const std::string& msg) {
        std::string shown = x.str();
        if (auto q = shown.find('?'); q != std::string::npos) {
            auto h = shown.find('#', q);
            shown = shown.substr(0, q) + (h == std::string::npos ? "" : shown.substr(h));
        }
        return Error("Get " + quote(shown) + ": " + msg);
    };
    for (int redirects = 0;; redirects++) {
        if (u.scheme != "http" && u.scheme != "https") return std::unexpected(urlErr(u, "unsupported protocol scheme " + quote(u.scheme)));
        if (u.host.empty()) return std::unexpected(urlErr(u, "http: no Host in request URL"));
        if (ctx.done()) return std::unexpected(urlErr(u, ctx.err().msg));
        auto proxy = this->proxy.proxyFor(u);
        // Only plain HTTP proxies are spoken to (CONNECT for https targets).
        if (proxy && proxy->scheme != "http")
            return std::unexpected(urlErr(u, "proxyconnect: unsupported proxy scheme " + quote(proxy->scheme)));
        std::string key = u.scheme + "|" + u.hostPort() + "|" + (proxy ? proxy->str() : "");

        http::request<http::empty_body> req{
            http::verb::get, proxy && u.scheme == "http" ? "http://" + u.hostPort() + u.target() : u.target(), 11};
        req.set(http::field::host, u.hostPort());
        for (const auto& h : headers) req.set(h.name, h.value);
        if (proxy && u.scheme == "http")
            if (auto a = proxyAuth(*proxy); !a.empty()) req.set(http::field::proxy_authorization, a);

        std::unique_ptr<Conn> c;
        std::unique_ptr<http::response_parser<http::buffer_body>> p;
        for (int attempt = 0;; attempt++) {
            c = attempt == 0 ? impl_->take(key, idleTimeout) : nullptr;
            if (!c) {
                std::string host = proxy ? proxy->host : u.host;
                std::string port = proxy ? proxy->portOrDefault() : u.portOrDefault();
                auto d = dial(ctx, host, port, dialTimeout);
                if (!d) return std::unexpected(urlErr(u, ctx.done() ? ctx.err().msg : d.error().msg));
                c = std::move(*d);
                if (proxy && u.scheme == "https") {
                    Url target = u;
                    target.port = u.portOrDefault();
                    if (auto t = connectTunnel(ctx, *c, *proxy, target.hostPort(), dialTimeout); !t)
                        return std::unexpected(urlErr(u, t.error().msg));
                }
                if (u.scheme == "https")
                    if (auto h = handshake(ctx, *c, impl_->tls, u.host, std::chrono::milliseconds(10'000)); !h)
                        return std::unexpected(urlErr(u, ctx.done() ? ctx.err().msg : h.error().msg));
            }
            auto headerDeadline = Clock::now() + headerTimeout;
            bool done = false;
            boost::system::error_code ec;
            c->withStream([&](auto& s) { http::async_write(s, req, [&](boost::system::error_code e, size_t) { ec = e; done = true; }); });
            auto w = c->wait(ctx, headerDeadline, done, ec, "net/http: timeout awaiting response headers");
            if (w) {
                p = std::make_unique<http::response_parser<http::buffer_body>>();
                p->body_limit(std::numeric_limits<std::uint64_t>::max());  // none compares wrongly in this Boost
                p->header_limit(1 << 20);
                done = false;
                c->withStream([&](auto& s) {
                    http::async_read_header(s, c->buf, *p, [&](boost::system::error_code e, size_t) { ec = e; done = true; });
                });
                w = c->wait(ctx, headerDeadline, done, ec, "net/http: timeout awaiting response headers");
            }
            if (w) break;
            bool retry = c->reused && !ctx.done() && Clock::now() < headerDeadline;
            c->shut();
            if (!retry) {
                std::string msg = w.error().msg;
                if (w.error().kind == ErrorKind::ClosedPeer) msg = "EOF";
                return std::unexpected(urlErr(u, msg));
            }
        }

        HttpResponse resp;
        resp.status = p->get().result_int();
        resp.reason = std::string(p->get().reason());
        for (const auto& f : p->get()) resp.headers.push_back({std::string(f.name_string()), std::string(f.value())});
        resp.url = u.str();
        resp.body = std::make_unique<BodyReader>(std::move(c), std::move(p), impl_, key, ctx, idleTimeout);

        if (!isRedirect(resp.status)) return resp;
        std::string loc = resp.header("Location");
        if (loc.empty()) return resp;  // a redirect without a target is handed over as it is
        (void)resp.body->close();
        if (redirects == 10) return std::unexpected(urlErr(u, "stopped after 10 redirects"));
        auto next = resolveUrl(u, loc);
        if (!next) return std::unexpected(urlErr(u, "failed to parse Location header " + quote(loc) + ": " + next.error().msg));
        if (!redirectKeepsAuthorization(u, *next))
            std::erase_if(headers, [](const Header& h) { return iequals(h.name, "Authorization"); });
        u = *next;
    }
}

}  // namespace kiv::oci
