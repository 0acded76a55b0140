/*
 * Opens client connections and bounds their asynchronous work. Each Connection runs its own
 * io_context on the calling thread, and every operation is started with a handler that sets a
 * local done flag and error code, then driven by wait until it finishes, the Context ends or a
 * deadline passes. dial resolves the host and tries each address under one shared deadline,
 * connectTunnel then sends an HTTP CONNECT over the connected socket, and shut closes the socket
 * with its errors ignored.
 */
#include "http/connection.h"

#include <sys/socket.h>

#include <boost/beast/http.hpp>

#include "common/fs.h"
#include "http/proxy.h"

namespace kiv::http {

namespace bhttp = boost::beast::http;

// Errors are discarded so shut can be called on a socket that is already closed or never
// connected.
void Connection::shut() {
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
}

Result<> Connection::wait(const Context& ctx, std::optional<Clock::time_point> opDeadline, bool& done,
                          boost::system::error_code& ec, const char* timeoutText) {
    // restart is needed because run_one_for leaves the io_context stopped once it runs out of
    // work, which an earlier operation on this connection will have done.
    ioc.restart();
    std::optional<Error> stop;
    while (!done) {
        auto now = Clock::now();
        if (ctx.done()) stop = ctx.err();
        else if (opDeadline && now >= *opDeadline) stop = Error(timeoutText);
        if (stop) {
            // Closing the socket makes the pending operation complete with an error; running until
            // done ensures its handler, which writes the caller's done and ec by reference, has
            // run before this returns.
            shut();
            ioc.restart();
            while (!done) ioc.run_one();
            ec = asio::error::operation_aborted;
            return std::unexpected(*stop);
        }
        // Polls in slices so a cancel or the context's deadline is noticed within 100 ms. With a
        // deadline 40.7 ms away the cast truncates to 40 and the added 1 ms makes the slice 41, so
        // the next check finds the deadline passed.
        auto slice = std::chrono::milliseconds(100);
        if (opDeadline)
            slice = std::min(slice, std::chrono::duration_cast<std::chrono::milliseconds>(*opDeadline - now) +
                                        std::chrono::milliseconds(1));
        ioc.run_one_for(slice);
    }
    // Reached only when the operation completed on its own, so ec here is the peer's or the
    // system's error.
    if (ec) return fail(ec.message());
    return {};
}

bool isPeerClose(const boost::system::error_code& ec) {
    // stream_truncated means the TLS peer closed the TCP connection without sending a
    // close_notify.
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

Result<std::unique_ptr<Connection>> dial(const Context& ctx, const std::string& host, const std::string& port,
                                         std::chrono::milliseconds timeout) {
    auto c = std::make_unique<Connection>();
    // One deadline covers resolution and every connection attempt, so a slow first address leaves
    // less time for the next.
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
            // Cancelling and then draining until done ensures the resolve handler, which captures
            // locals by reference, has run before the function returns.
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
        Fd fd(::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
        if (!fd) {
            last = Error(errnoText(errno), errno);
            continue;
        }
        boost::system::error_code aec;
        // A fresh socket for each attempt replaces the one closed after a failed attempt.
        c->sock = tcp::socket(c->ioc);
        c->sock.assign(ep.protocol(), fd.get(), aec);
        if (aec) {
            last = Error(aec.message());
            continue;
        }
        (void)fd.release();  // the socket owns it now
        // done is still true from the resolve or the previous attempt and must be cleared before
        // wait runs.
        done = false;
        c->sock.async_connect(ep, [&](boost::system::error_code e) { ec = e; done = true; });
        auto r = c->wait(ctx, deadline, done, ec, "i/o timeout");
        if (r) {
            // Nagle's algorithm is turned off; a failure to set the option does not fail the dial.
            c->sock.set_option(tcp::no_delay(true), aec);
            return c;
        }
        last = r.error();
        c->shut();
        // Stops early when time is up, since any further attempt would end at once in wait.
        if (ctx.done() || Clock::now() >= deadline) break;
    }
    std::string addr = host + ":" + port;
    // "no addresses" appears only when resolution succeeded with an empty list.
    return fail("dial tcp " + addr + ": " + (last ? last->msg : std::string("no addresses")));
}

Result<> connectTunnel(const Context& ctx, Connection& c, const Url& proxy, const std::string& target,
                       std::chrono::milliseconds timeout) {
    // An HTTP/1.1 (version 11) CONNECT whose request target and Host are both host:port.
    bhttp::request<bhttp::empty_body> req{bhttp::verb::connect, target, 11};
    req.set(bhttp::field::host, target);
    if (auto a = proxyAuthorization(proxy); !a.empty()) req.set(bhttp::field::proxy_authorization, a);
    bool done = false;
    boost::system::error_code ec;
    bhttp::async_write(c.sock, req, [&](boost::system::error_code e, size_t) { ec = e; done = true; });
    // The deadline is set once and shared by the write and the header read.
    auto deadline = Clock::now() + timeout;
    if (auto r = c.wait(ctx, deadline, done, ec, "i/o timeout"); !r) return fail("proxyconnect tcp: " + r.error().msg);
    bhttp::response_parser<bhttp::empty_body> p;
    // skip(true) tells the parser the reply has no body, so reading stops after the header.
    p.skip(true);
    done = false;
    bhttp::async_read_header(c.sock, c.buf, p, [&](boost::system::error_code e, size_t) { ec = e; done = true; });
    if (auto r = c.wait(ctx, deadline, done, ec, "i/o timeout"); !r) return fail("proxyconnect tcp: " + r.error().msg);
    // Only 200 opens the tunnel; for any other status the reason phrase, or the numeric status
    // when it is empty, becomes the error.
    if (p.get().result_int() != 200) {
        std::string reason(p.get().reason());
        return fail(reason.empty() ? "proxy refused CONNECT: HTTP " + std::to_string(p.get().result_int()) : reason);
    }
    // Bytes already buffered after the header would belong to the tunneled stream, which a later
    // TLS handshake on c.sock would not see, so the reply must end exactly at the header.
    if (c.buf.size() != 0) return fail("proxyconnect tcp: unexpected data after CONNECT reply");
    return {};
}

}  // namespace kiv::http
