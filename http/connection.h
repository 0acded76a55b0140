// One client connection (internal to the client): a TCP socket opened close-on-exec, TLS over
// it when the URL asks, and a wait loop that bounds every operation by the caller's context and
// a deadline of its own.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>  // before asio, which uses std::exchange without it

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>

#include "common/error.h"
#include "http/context.h"
#include "http/url.h"

namespace kiv::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

class Connection {
public:
    asio::io_context ioc;
    tcp::socket sock{ioc};
    std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls;
    beast::flat_buffer buf;
    bool reused = false;

    void shut();

    // Runs the io_context until done is set, the context ends or the op deadline passes; on an
    // end or time-out the socket is closed, the op drained and ec set to operation_aborted, so
    // callers tell a stop from the peer's own errors by ec alone.
    Result<> wait(const Context& ctx, std::optional<Clock::time_point> opDeadline, bool& done,
                  boost::system::error_code& ec, const char* timeoutText);

    template <class F>
    void withStream(F&& f) {
        if (tls) f(*tls);
        else f(sock);
    }
};

// Resolves host and connects to each of its addresses in turn within timeout.
Result<std::unique_ptr<Connection>> dial(const Context& ctx, const std::string& host, const std::string& port,
                                         std::chrono::milliseconds timeout);

// Opens a tunnel through an HTTP proxy to target (host:port).
Result<> connectTunnel(const Context& ctx, Connection& c, const Url& proxy, const std::string& target,
                       std::chrono::milliseconds timeout);

// The peer closed the connection, plainly or without a TLS close.
bool isPeerClose(const boost::system::error_code& ec);

}  // namespace kiv::http
