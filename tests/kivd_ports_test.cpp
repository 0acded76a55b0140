/*
 * Tests kivd's "ports" and "connect" operations against servers that the test itself opens inside
 * kivd's network. One Sandbox serves the whole suite: SetUpTestSuite starts it and
 * TearDownTestSuite stops and frees it. Each test opens its listeners with listenIn, then talks to
 * kivd through dial or connectTo. After a connect request, kivd sends a 16-byte reply frame, and
 * from then on the same socket carries the spliced stream in both directions.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "proto/frame.h"
#include "proto/request.h"
#include "tests/harness/client.h"
#include "tests/harness/netns.h"
#include "tests/harness/sandbox.h"

using namespace kivtest;

namespace {

// kivd in a network namespace of its own, egress off: commands share kivd's network, so servers the
// test starts in that network stand for a command's servers.
class KivdPorts : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        SandboxOptions opts;
        opts.ownNetwork = true;
        auto sb = Sandbox::start(opts);
        ASSERT_TRUE(sb) << sb.error().msg;
        // release takes the Sandbox out of its owning pointer, so box must be deleted by hand in
        // TearDownTestSuite. If the ASSERT above returns early, box stays null, and teardown
        // allows for that.
        box = sb->release();
    }
    static void TearDownTestSuite() {
        if (box) {
            EXPECT_EQ(box->stop(), 0);
        }
        delete box;
        box = nullptr;
    }

    // Runs listenOn inside the network namespace of box->pid(), so the socket is visible to kivd
    // and its commands. On failure an empty Fd is returned and an expectation fails instead of the
    // test aborting.
    static kiv::Fd listenIn(const std::string& addr, int port) {
        kiv::Fd out;
        auto r = inNetworkOf(box->pid(), [&] {
            auto fd = listenOn(addr, port);
            EXPECT_TRUE(fd) << fd.error().msg;
            if (fd) out = std::move(*fd);
        });
        EXPECT_TRUE(r);
        return out;
    }

    // A connect request for port, with extra bytes in the same write; the connection after the request.
    static kiv::Fd connectTo(int64_t port, const std::string& early = "") {
        auto fd = box->dial();
        EXPECT_TRUE(fd);
        // The newline ends the request line. Any early bytes ride in the same write, so kivd has
        // to forward bytes it already buffered past the line. The returned fd still has kivd's
        // reply frame unread.
        EXPECT_TRUE(sendText(fd->get(), proto::encodeRequest(opRequest(box->token(), "connect", port)) + "\n" + early));
        return std::move(*fd);
    }

    // Loops over recv because a stream may deliver fewer bytes per call. If the peer closes or an
    // error occurs, the result is shorter than n, so a comparison fails instead of blocking
    // forever.
    static std::string readExactly(int fd, size_t n) {
        std::string out(n, '\0');
        size_t got = 0;
        while (got < n) {
            ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
            if (r <= 0) break;
            got += size_t(r);
        }
        out.resize(got);
        return out;
    }

    static inline Sandbox* box = nullptr;
};

// Port 5000's IPv6 listener is opened before its IPv4 one, yet the IPv4 address is listed, so the
// order of listening does not decide which address wins.
TEST_F(KivdPorts, ListsOneAddressPerPortAndHidesItsOwn) {
    // Equal ranks keep the IPv4 table's entry, read first.
    kiv::Fd a = listenIn("0.0.0.0", 3000), b = listenIn("::", 3000), c = listenIn("::1", 5000),
            d = listenIn("127.0.0.1", 5000);
    auto fd = box->dial();
    ASSERT_TRUE(fd);
    Client cl(std::move(*fd));
    ASSERT_TRUE(cl.send(opRequest(box->token(), "ports")));
    Reply r = cl.collect();
    ASSERT_TRUE(r.exit);
    EXPECT_EQ(r.exit->code, 0);
    EXPECT_EQ(r.data, R"([{"port":3000,"addr":"0.0.0.0"},{"port":5000,"addr":"127.0.0.1"}])");
    // No entry may carry kivd's own listening port.
    EXPECT_EQ(r.data.find("\"port\":" + std::to_string(box->port())), std::string::npos);
}

TEST_F(KivdPorts, ConnectSplicesBothWaysWithHalfCloses) {
    kiv::Fd ln = listenIn("127.0.0.1", 4000);
    std::string got;
    std::thread server([&] {
        // Blocks until kivd dials this listener for the client.
        kiv::Fd s(::accept4(ln.get(), nullptr, nullptr, SOCK_CLOEXEC));
        got = readAll(s.get());           // the client's half-close ends this
        sendText(s.get(), "answer after your end");
    });  // closing s: the client reads the end of the stream
    kiv::Fd c = connectTo(4000, "early bytes|");
    // The frame is the kind byte 'd', a four-byte length 0x0b (11), then the 11 bytes of
    // {"ok":true}: 5 + 11 = 16. The length argument keeps the embedded NULs.
    EXPECT_EQ(readExactly(c.get(), 16), std::string("d\0\0\0\x0b{\"ok\":true}", 16));
    ASSERT_TRUE(sendText(c.get(), "later bytes"));
    ::shutdown(c.get(), SHUT_WR);
    // Returns only when the server thread closes s, which it does after it has seen the client's
    // half-close.
    EXPECT_EQ(readAll(c.get()), "answer after your end");
    server.join();
    // got is read only after join, so it does not race with the thread.
    EXPECT_EQ(got, "early bytes|later bytes");
}

TEST_F(KivdPorts, ServerHalfCloseReachesTheClient) {
    kiv::Fd ln = listenIn("0.0.0.0", 4001);
    std::string got;
    std::thread server([&] {
        kiv::Fd s(::accept4(ln.get(), nullptr, nullptr, SOCK_CLOEXEC));
        sendText(s.get(), "hello");
        ::shutdown(s.get(), SHUT_WR);
        got = readAll(s.get());
    });
    kiv::Fd c = connectTo(4001);
    // substr(5) skips the kind byte and the four-byte length.
    EXPECT_EQ(readExactly(c.get(), 16).substr(5), "{\"ok\":true}");
    EXPECT_EQ(readAll(c.get()), "hello");  // the end of the server's stream
    ASSERT_TRUE(sendText(c.get(), "still talking"));
    ::shutdown(c.get(), SHUT_WR);
    server.join();
    EXPECT_EQ(got, "still talking");
}

TEST_F(KivdPorts, ConnectErrors) {
    // Closing the listener leaves port 4002 with nothing listening, so the dial is refused.
    kiv::Fd ln = listenIn("127.0.0.1", 4002);  // listening, then closed: refused
    ln.reset();
    struct Case {
        int64_t port;
        std::string text;
    } cases[] = {
        {0, "bad port 0"},
        {-1, "bad port -1"},
        {70000, "bad port 70000"},
        {box->port(), "that is the sandbox helper's own port"},
        {4002, "nothing answers on port 4002 in the sandbox: dial tcp [::1]:4002: connect: "},
    };
    for (const auto& c : cases) {
        kiv::Fd fd = connectTo(c.port);
        Client cl(std::move(fd));
        Reply r = cl.collect();
        ASSERT_EQ(r.errors.size(), 1u) << c.port;
        // Only the prefix is compared, because the refused case ends with the system's reason
        // text.
        EXPECT_EQ(r.errors[0].substr(0, c.text.size()), c.text) << c.port;
        ASSERT_TRUE(r.exit);
        EXPECT_EQ(r.exit->code, 125);
    }
}

}  // namespace
