/*
 * Sends GETs over pooled HTTP/1.1 connections and streams their bodies. get loops over redirect
 * hops: for each it picks a proxy, builds the request, takes a pooled connection or dials one
 * (with a CONNECT tunnel and TLS as needed), then writes the request and reads the headers under
 * one deadline. A failed exchange on a reused connection is tried once more on a fresh one. The
 * connection and parser then move into a BodyReader, which returns the connection to the shared
 * pool only after a complete, kept-alive body.
 */
#include "http/client.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include <boost/beast/http.hpp>

#include "common/text.h"
#include "http/ascii.h"
#include "http/pool.h"
#include "http/tls.h"

namespace kiv::http {

namespace bhttp = boost::beast::http;

// Shared so that BodyReaders can hold it weakly: a body that outlives its client shuts its
// connection instead of pooling it.
struct HttpClient::Impl {
    asio::ssl::context tls{asio::ssl::context::tls_client};
    ConnectionPool pool;
    Impl() { setUpTlsClient(tls); }
};

// Linear scan returning the first match, so an absent header and an empty value both give "".
std::string HttpResponse::header(std::string_view name) const {
    for (const auto& h : headers)
        if (equalsIgnoreCase(h.name, name)) return h.value;
    return "";
}

namespace {

using Parser = bhttp::response_parser<bhttp::buffer_body>;

// Streams one response body; the connection goes back to the pool once the body was read to
// its end and the server keeps it open.
class BodyReader : public ReadCloser {
public:
    // Minimum free room kept in the connection buffer before body reads.
    static constexpr size_t kReadRoom = 64 * 1024;

    BodyReader(std::unique_ptr<Connection> c, std::unique_ptr<Parser> p, std::weak_ptr<HttpClient::Impl> owner,
               std::string key, Context ctx, std::chrono::milliseconds idle)
        : c_(std::move(c)), p_(std::move(p)), owner_(std::move(owner)), key_(std::move(key)), ctx_(std::move(ctx)),
          idle_(idle) {
        // The parser reads at most the buffer's free room: left at its small start it would take a
        // large body a few hundred bytes at a time, a system call and a wake-up each.
        if (c_->buf.capacity() - c_->buf.size() < kReadRoom) c_->buf.reserve(c_->buf.size() + kReadRoom);
    }
    // A body dropped without close still pools or shuts its connection here.
    ~BodyReader() override { (void)close(); }

    Result<size_t> read(char* out, size_t n) override {
        // An error that arrived together with body bytes is held back so the caller gets the bytes
        // first and the error on the next call.
        if (pending_) return std::unexpected(*std::exchange(pending_, std::nullopt));
        if (!c_) return fail("http: read on closed response body");
        if (n == 0) return size_t{0};
        auto& body = p_->get().body();
        // The parser can consume framing such as chunk sizes without yielding body bytes, so reads
        // repeat until some bytes arrive or the message ends.
        while (!p_->is_done()) {
            // The parser writes straight into the caller's buffer and lowers body.size as it fills
            // it: with n = 10 and 3 bytes parsed, body.size is 7 and got is 3.
            body.data = out;
            body.size = n;
            bool done = false;
            boost::system::error_code ec;
            c_->withStream([&](auto& s) {
                bhttp::async_read_some(s, c_->buf, *p_, [&](boost::system::error_code e, size_t) { ec = e; done = true; });
            });
            // Body reads have no deadline of their own; only the context bounds them.
            auto r = c_->wait(ctx_, std::nullopt, done, ec, "");
            size_t got = n - body.size;
            // need_buffer only means the caller's buffer is full, not a failure.
            if (ec == bhttp::error::need_buffer) r = {};
            if (!r) {
                broken_ = true;
                Error e = r.error();
                // A peer close or partial message becomes "unexpected EOF", so a cut body is never
                // mistaken for a clean end.
                if (isPeerClose(ec) || ec == bhttp::error::partial_message) e = Error("unexpected EOF", e.err);
                if (got > 0) { pending_ = e; return got; }
                return std::unexpected(e);
            }
            if (got > 0) return got;
        }
        // Only a fully parsed message yields 0, the end of the stream.
        return size_t{0};
    }

    Result<> close() override {
        if (!c_) return {};
        auto owner = owner_.lock();
        // Pooled only when the client still exists, no read failed, the whole message was parsed
        // and the server allows keep-alive; a half-read body is always shut.
        if (owner && !broken_ && p_->is_done() && p_->keep_alive()) owner->pool.put(key_, std::move(c_), idle_);
        else c_->shut();
        // Afterwards read reports a closed body and further close calls succeed doing nothing.
        c_.reset();
        return {};
    }

private:
    std::unique_ptr<Connection> c_;
    std::unique_ptr<Parser> p_;
    std::weak_ptr<HttpClient::Impl> owner_;
    std::string key_;
    Context ctx_;
    std::chrono::milliseconds idle_;
    bool broken_ = false;
    std::optional<Error> pending_;
};

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// "Get <url>: <msg>", the URL shown without its query (signed parameters stay out of messages).
Error urlError(const Url& u, const std::string& msg) {
    std::string shown = u.str();
    if (auto q = shown.find('?'); q != std::string::npos) {
        auto h = shown.find('#', q);
        shown = shown.substr(0, q) + (h == std::string::npos ? "" : shown.substr(h));
    }
    return Error("Get " + quote(shown) + ": " + msg);
}

}  // namespace

HttpClient::HttpClient() : impl_(std::make_shared<Impl>()) {}
HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::get(const Context& ctx, const HttpRequest& req0) {
    auto u0 = parseUrl(req0.url);
    if (!u0) return std::unexpected(u0.error());
    Url u = *u0;
    std::vector<Header> headers = req0.headers;
    auto urlErr = [](const Url& x, const std::string& msg) { return std::unexpected(urlError(x, msg)); };
    for (int redirects = 0;; redirects++) {
        // Checked on every hop, so a redirect to another scheme fails here too.
        if (u.scheme != "http" && u.scheme != "https") return urlErr(u, "unsupported protocol scheme " + quote(u.scheme));
        if (u.host.empty()) return urlErr(u, "http: no Host in request URL");
        if (ctx.done()) return urlErr(u, ctx.err().msg);
        auto proxy = this->proxy.proxyFor(u);
        // Only plain HTTP proxies are spoken to (CONNECT for https targets).
        if (proxy && proxy->scheme != "http")
            return urlErr(u, "proxyconnect: unsupported proxy scheme " + quote(proxy->scheme));
        // Pooled connections are reused only for the same scheme, host:port and proxy.
        std::string key = u.scheme + "|" + u.hostPort() + "|" + (proxy ? proxy->str() : "");

        // Through a plain proxy an http target is sent in absolute form; https targets go through
        // a tunnel and keep the origin form. 11 means HTTP/1.1.
        bhttp::request<bhttp::empty_body> req{
            bhttp::verb::get, proxy && u.scheme == "http" ? "http://" + u.hostPort() + u.target() : u.target(), 11};
        req.set(bhttp::field::host, u.hostPort());
        for (const auto& h : headers) req.set(h.name, h.value);
        // Proxy-Authorization rides on the request only for http targets; for https the proxy is
        // handed to connectTunnel instead.
        if (proxy && u.scheme == "http")
            if (auto a = proxyAuthorization(*proxy); !a.empty()) req.set(bhttp::field::proxy_authorization, a);

        std::unique_ptr<Connection> c;
        std::unique_ptr<Parser> p;
        for (int attempt = 0;; attempt++) {
            // Only the first attempt may take a pooled connection; a retry always dials.
            c = attempt == 0 ? impl_->pool.take(key, idleTimeout) : nullptr;
            if (!c) {
                std::string host = proxy ? proxy->host : u.host;
                std::string port = proxy ? proxy->portOrDefault() : u.portOrDefault();
                auto d = dial(ctx, host, port, dialTimeout);
                // When the context has ended, its message is reported instead of the dial error.
                if (!d) return urlErr(u, ctx.done() ? ctx.err().msg : d.error().msg);
                c = std::move(*d);
                if (proxy && u.scheme == "https") {
                    Url target = u;
                    // The port is filled in so the CONNECT target always carries one.
                    target.port = u.portOrDefault();
                    if (auto t = connectTunnel(ctx, *c, *proxy, target.hostPort(), dialTimeout); !t)
                        return urlErr(u, t.error().msg);
                }
                // TLS runs inside the tunnel, if any, and verifies against the target host, not
                // the proxy, with a fixed 10-second bound.
                if (u.scheme == "https")
                    if (auto h = tlsHandshake(ctx, *c, impl_->tls, u.host, std::chrono::milliseconds(10'000)); !h)
                        return urlErr(u, ctx.done() ? ctx.err().msg : h.error().msg);
            }
            // One deadline covers both writing the request and reading the headers.
            auto headerDeadline = Clock::now() + headerTimeout;
            bool done = false;
            boost::system::error_code ec;
            c->withStream([&](auto& s) { bhttp::async_write(s, req, [&](boost::system::error_code e, size_t) { ec = e; done = true; }); });
            auto w = c->wait(ctx, headerDeadline, done, ec, "net/http: timeout awaiting response headers");
            if (w) {
                p = std::make_unique<Parser>();
                p->body_limit(std::numeric_limits<std::uint64_t>::max());  // none compares wrongly in this Boost
                // Response headers are capped at 1 MiB.
                p->header_limit(1 << 20);
                done = false;
                c->withStream([&](auto& s) {
                    bhttp::async_read_header(s, c->buf, *p, [&](boost::system::error_code e, size_t) { ec = e; done = true; });
                });
                w = c->wait(ctx, headerDeadline, done, ec, "net/http: timeout awaiting response headers");
            }
            if (w) break;
            // A kept-alive connection the server closed meanwhile: once more on a fresh one.
            bool retry = c->reused && !ctx.done() && Clock::now() < headerDeadline;
            // The failed connection is closed before either retrying or returning.
            c->shut();
            if (!retry) return urlErr(u, isPeerClose(ec) ? "EOF" : w.error().msg);
        }

        HttpResponse resp;
        resp.status = p->get().result_int();
        resp.reason = std::string(p->get().reason());
        // Headers are copied in arrival order; repeated names are all kept.
        for (const auto& f : p->get()) resp.headers.push_back({std::string(f.name_string()), std::string(f.value())});
        resp.url = u.str();
        // The body now owns the connection and parser; its context copy shares the caller's cancel
        // flag.
        resp.body = std::make_unique<BodyReader>(std::move(c), std::move(p), impl_, key, ctx, idleTimeout);

        if (!isRedirect(resp.status)) return resp;
        std::string loc = resp.header("Location");
        if (loc.empty()) return resp;  // a redirect without a target is handed over as it is
        // The redirect's body is dropped unread, so its connection is pooled only if the parser
        // already reached the message end.
        resp.body.reset();
        // redirects counts hops already followed: a chain needing 11 redirects fails when the 11th
        // redirect arrives, naming the URL that sent it.
        if (redirects == 10) return urlErr(u, "stopped after 10 redirects");
        auto next = resolveUrl(u, loc);
        if (!next) return urlErr(u, "failed to parse Location header " + quote(loc) + ": " + next.error().msg);
        // headers carries over between hops, so once Authorization is removed it stays removed
        // even if a later hop returns to the first host.
        if (!redirectKeepsAuthorization(u, *next))
            std::erase_if(headers, [](const Header& h) { return equalsIgnoreCase(h.name, "Authorization"); });
        u = *next;
    }
}

}  // namespace kiv::http
