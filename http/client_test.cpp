/*
 * Runs the HTTP client against local stub servers: redirects and where Authorization goes, chunked
 * and close-delimited bodies, retry on a stale kept-alive connection, cut bodies, close-on-exec
 * sockets, dial errors, both kinds of header time-out, and a dropped body closing its connection.
 * Most cases use StubServer; the last needs a hand-made server to watch the socket close.
 */
#include "http/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "common/fs.h"
#include "tests/harness/registry_stub.h"

namespace kiv::http {
namespace {

using namespace kiv::harness;

// The sockets this process holds, each checked to be close-on-exec.
int openSockets() {
    // Sockets are recognised by their /proc/self/fd link target starting with "socket:".
    int sockets = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(e.path(), ec);
        // Entries that cannot be read, or are not sockets, are skipped.
        if (ec || !target.string().starts_with("socket:")) continue;
        sockets++;
        int fd = std::stoi(e.path().filename().string());
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << target;
    }
    return sockets;
}

TEST(HttpClientStub, Redirects) {
    // Listening on another loopback address makes it a different host for the Authorization rule.
    StubServer other([](const StubRequest&) { return StubServer::reply(200, "elsewhere"); }, "127.0.0.3");
    StubServer hops([&](const StubRequest& r) {
        if (r.target == "/start") return StubServer::reply(302, "", {{"Location", "/same"}});
        if (r.target == "/same") return StubServer::reply(307, "", {{"Location", other.url() + "/final?sig=1"}});
        if (r.target.starts_with("/hop/")) {
            int n = std::stoi(r.target.substr(5));
            if (n == 0) return StubServer::reply(200, "landed");
            return StubServer::reply(301, "", {{"Location", "/hop/" + std::to_string(n - 1)}});
        }
        return StubServer::reply(404, "");
    });
    HttpClient h;
    auto read = [](HttpResponse& r) {
        std::string out;
        (void)readAtMost(*r.body, 1 << 20, out);
        return out;
    };
    // /start answers 302 to /same on the same host, which answers 307 to the other server's
    // /final?sig=1, which answers 200.
    auto resp = h.get(Context::background(), {hops.url() + "/start", {{"Authorization", "Bearer secret"}}});
    ASSERT_TRUE(resp) << resp.error().msg;
    EXPECT_EQ(read(*resp), "elsewhere");
    auto hr = hops.requests();
    // hops sees /start and /same; only the second came from a redirect, and it kept the header.
    ASSERT_EQ(hr.size(), 2u);
    EXPECT_EQ(hr[1].header("Authorization"), "Bearer secret");  // same host keeps it
    ASSERT_EQ(other.requests().size(), 1u);
    EXPECT_EQ(other.requests()[0].header("Authorization"), "");  // another host does not get it
    EXPECT_EQ(other.requests()[0].target, "/final?sig=1");

    // /hop/10 needs exactly 10 redirects and lands; /hop/11 needs 11 and fails on the answer from
    // /hop/1, the URL named in the error.
    resp = h.get(Context::background(), {hops.url() + "/hop/10", {}});
    ASSERT_TRUE(resp) << resp.error().msg;
    EXPECT_EQ(read(*resp), "landed");
    resp = h.get(Context::background(), {hops.url() + "/hop/11", {}});
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().msg, "Get \"" + hops.url() + "/hop/1\": stopped after 10 redirects");
}

TEST(HttpClientStub, BodiesAndTimeouts) {
    const std::string big(300000, 'b');
    // The handler returns raw response text, so framing can be written by hand.
    StubServer srv([&](const StubRequest& r) -> std::string {
        if (r.target == "/chunked") {
            std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
            // 300000 bytes go out as four chunks of 70000 and one of 20000; each chunk is larger
            // than one 64 KiB read.
            for (size_t off = 0; off < big.size(); off += 70000) {
                std::string part = big.substr(off, 70000);
                char len[32];
                snprintf(len, sizeof len, "%zx\r\n", part.size());
                out += len + part + "\r\n";
            }
            return out + "0\r\n\r\n";
        }
        // No length and no chunking: the body ends only when the server closes.
        if (r.target == "/close") return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big;
        // Looks kept-alive but the stub closes it: the next request must retry on a fresh one.
        if (r.target == "/ka") return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        if (r.target == "/short") return "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc";
        if (r.target == "/slow") {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            return StubServer::reply(200, "late");
        }
        return StubServer::reply(404, "");
    });
    HttpClient h;
    for (std::string path : {"/chunked", "/close"}) {
        auto resp = h.get(Context::background(), {srv.url() + path, {}});
        ASSERT_TRUE(resp) << resp.error().msg;
        std::string got;
        // Asking for one byte more than expected shows any extra data.
        auto n = readAtMost(*resp->body, big.size() + 1, got);
        EXPECT_TRUE(n) << path << ": " << n.error().msg;
        EXPECT_TRUE(got == big) << path << ": " << got.size() << " bytes";
        EXPECT_TRUE(resp->body->close()) << path;
    }
    // Rounds two and three take a pooled connection the stub already closed, so get must retry on
    // a fresh dial.
    for (int i = 0; i < 3; i++) {
        auto resp = h.get(Context::background(), {srv.url() + "/ka", {}});
        ASSERT_TRUE(resp) << i << ": " << resp.error().msg;
        char buf[10];
        EXPECT_EQ(resp->body->read(buf, sizeof buf).value_or(0), 2u);
        // A second read of 0 is the clean end; value_or(9) makes an error fail the check.
        EXPECT_EQ(resp->body->read(buf, sizeof buf).value_or(9), 0u);
        EXPECT_TRUE(resp->body->close());
    }
    {
        auto resp = h.get(Context::background(), {srv.url() + "/short", {}});
        ASSERT_TRUE(resp);
        char buf[100];
        // Whether the close comes with the three bytes or after them, the bytes are returned first
        // and the error on the next read.
        auto n = resp->body->read(buf, sizeof buf);
        ASSERT_TRUE(n);
        EXPECT_EQ(*n, 3u);
        n = resp->body->read(buf, sizeof buf);
        ASSERT_FALSE(n);  // a cut body is an error, never a clean end
        EXPECT_EQ(n.error().msg, "unexpected EOF");
    }
    {
        // Every socket the client holds is close-on-exec.
        auto resp = h.get(Context::background(), {srv.url() + "/chunked", {}});
        ASSERT_TRUE(resp);
        // resp stays in scope so the client's connection is still open while sockets are counted.
        EXPECT_GE(openSockets(), 2);  // the stub's listener and the client's connection
    }
    // Nothing listens on port 1 of loopback, so the dial fails and the message carries the URL and
    // the dial error.
    auto refused = h.get(Context::background(), {"http://127.0.0.1:1/", {}});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().msg.starts_with("Get \"http://127.0.0.1:1/\": dial tcp 127.0.0.1:1: ")) << refused.error().msg;

    // A 200 ms header limit against the stub's 1500 ms sleep.
    h.headerTimeout = std::chrono::milliseconds(200);
    auto resp = h.get(Context::background(), {srv.url() + "/slow", {}});
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().msg, "Get \"" + srv.url() + "/slow\": net/http: timeout awaiting response headers");

    h.headerTimeout = std::chrono::milliseconds(60000);
    // The context's deadline ends first here, so its message replaces the header time-out.
    resp = h.get(Context::withTimeout(std::chrono::milliseconds(200)), {srv.url() + "/slow", {}});
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().msg, "Get \"" + srv.url() + "/slow\": context deadline exceeded");
}

// A body dropped half-read closes its connection at once: the server sees the end of the stream
// while the client is still alive.
TEST(HttpClientStub, DroppedBodyClosesItsConnection) {
    // A hand-made server, so the test can see exactly when the client closes its end.
    Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listener);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Port 0 lets the kernel pick a free port, read back with getsockname.
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/half";

    std::atomic<bool> sawEnd{false};
    std::jthread server([&] {
        Fd c(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!c) return;
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
            if (n <= 0) return;
            req.append(buf, size_t(n));
        }
        // Promises 100 bytes but sends 3, so the body can never finish and its connection cannot
        // be pooled.
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc";
        (void)::send(c.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
        pollfd p{c.get(), POLLIN, 0};
        // recv returning 0 means the client closed its end within 10 seconds.
        if (::poll(&p, 1, 10'000) == 1 && ::recv(c.get(), buf, sizeof buf, 0) == 0) sawEnd = true;
    });
    HttpClient h;
    {
        auto resp = h.get(Context::background(), {url, {}});
        ASSERT_TRUE(resp) << resp.error().msg;
        char buf[3];
        EXPECT_EQ(resp->body->read(buf, sizeof buf).value_or(0), 3u);
    }
    // The client is still alive here, so the close seen by the server came from dropping the body.
    server.join();
    EXPECT_TRUE(sawEnd);
}

}  // namespace
}  // namespace kiv::http
