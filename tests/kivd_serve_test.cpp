/*
 * Tests kivd's answers to requests that fail before any command runs, and checks that huge
 * unauthorized request lines do not make kivd's memory grow. Each test starts a sandbox of its
 * own. Raw bytes are written from a separate thread while the main thread collects the reply,
 * because kivd may answer and stop reading before the write finishes. localAddr builds the
 * expected timeout text, and maxStatusKb reads /proc status for every sandbox process.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>

#include "tests/harness/client.h"
#include "tests/harness/sandbox.h"

using namespace kivtest;

namespace {

std::string localAddr(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    char host[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a.sin_port));
}

}  // namespace

// Every failure of the request ends with its text in one 'E' frame, then 'x' with code 125.
TEST(KivdServe, RequestErrors) {
    SandboxOptions opts;
    opts.ownNetwork = true;
    // Fixing the token to "tok" lets the raw request lines carry it literally.
    opts.env = {{"KIVD_TOKEN", "tok"}};
    auto sb = Sandbox::start(opts);
    ASSERT_TRUE(sb) << sb.error().msg;
    auto& s = **sb;

    // The silent client waits out the 10 s deadline while the other cases run.
    std::string silentWant;
    Reply silent;
    // Started before the other cases so that its 10 s wait overlaps them. The expected text needs
    // this client's local port, so it is built only after dial.
    std::thread silentClient([&] {
        auto fd = s.dial();
        ASSERT_TRUE(fd);
        silentWant = "read tcp 127.0.0.1:" + std::to_string(s.port()) + "->" + localAddr(fd->get()) + ": i/o timeout";
        Client c(std::move(*fd));
        silent = c.collect();
    });

    // One byte over the limit.
    const std::string longLine(proto::kMaxRequestLine + 1, 'x');
    // "v 2 bad token" has both a wrong version and a wrong token, yet the version error is
    // expected, so the version is checked first. "crlf" must be served, so a trailing carriage
    // return is accepted. In "frame too large" the four length bytes 00 10 00 01, read big-endian,
    // give 1048577.
    struct Case {
        const char* name;
        std::string line;  // the raw request line
        std::string frame;  // raw bytes after it
        std::string want;  // the 'E' text; empty: served
    } cases[] = {
        {"bad token", R"({"v":1,"token":"tok2","op":"ping"})" "\n", "", "unauthorized"},
        {"missing v", R"({"token":"tok","op":"ping"})" "\n", "", "protocol version 0, want 1"},
        {"v 2 bad token", R"({"v":2,"token":"nope","op":"ping"})" "\n", "", "protocol version 2, want 1"},
        {"line too long", longLine + "\n", "", "request line too long"},
        {"crlf", R"({"v":1,"token":"tok","op":"ping"})" "\r\n", "", ""},
        {"op case", R"({"v":1,"token":"tok","op":"Exec"})" "\n", "", "unknown op \"Exec\""},
        {"undecodable", "{\"v\":1,\n", "", "bad request: "},
        {"frame too large", R"({"v":1,"token":"tok","op":"exec","argv":["cat"]})" "\n",
         std::string("i\x00\x10\x00\x01", 5), "frame too large: 1048577"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fd = s.dial();
        ASSERT_TRUE(fd) << fd.error().msg;
        Client cl(std::move(*fd));
        // Written from a thread: kivd stops reading a line that is too long.
        std::thread w([&] { (void)cl.sendRaw(c.line + c.frame); });
        auto rep = cl.collect();
        w.join();
        // On failure, prints the client's read error and the sandbox log.
        ASSERT_TRUE(rep.exit) << rep.readError << "\n" << s.log();
        if (c.want.empty()) {
            EXPECT_TRUE(rep.errors.empty());
            EXPECT_EQ(rep.exit->code, 0);
            continue;
        }
        ASSERT_EQ(rep.errors.size(), 1u);
        EXPECT_TRUE(rep.errors[0].starts_with(c.want)) << rep.errors[0];
        // The undecodable case ends with parser-specific text after its prefix.
        if (std::string(c.name) != "undecodable") {
            EXPECT_EQ(rep.errors[0], c.want);
        }
        EXPECT_EQ(rep.exit->code, 125);
        EXPECT_TRUE(rep.exit->signal.empty());
        // An 'E' frame followed by the 'x' frame, and nothing else.
        ASSERT_EQ(rep.frames.size(), 2u);
        EXPECT_EQ(rep.frames[0].first, proto::kKindError);
    }

    silentClient.join();
    ASSERT_TRUE(silent.exit) << silent.readError;
    ASSERT_EQ(silent.errors.size(), 1u);
    EXPECT_EQ(silent.errors[0], silentWant);
    EXPECT_EQ(silent.exit->code, 125);
    // At least 9900 ms shows the roughly 10 s deadline was waited out, with a little slack.
    EXPECT_GE(silent.exit->ms, 9900);
    EXPECT_EQ(s.stop(), 0);
}

namespace {

// The largest of a /proc status value (kB) over the sandbox's processes.
long maxStatusKb(const Sandbox& s, const std::string& key) {
    // Processes whose status cannot be read, for example ones that already exited, are skipped.
    // The key is searched after a newline so only a line start matches. The substr skips the key
    // and the colon, and stol skips spaces and stops before " kB". The result is 0 if no process
    // has the key.
    long most = 0;
    for (pid_t p : s.processes()) {
        auto text = kiv::readFile("/proc/" + std::to_string(p) + "/status");
        if (!text) continue;
        auto at = text->find("\n" + key + ":");
        if (at != std::string::npos) most = std::max(most, std::stol(text->substr(at + key.size() + 2)));
    }
    return most;
}

}  // namespace

// Lines of millions of small values, from clients without the token, cost kivd about the line each,
// and the memory goes back once they are answered.
TEST(KivdServe, HugeRequestLinesStayCheap) {
    SandboxOptions opts;
    opts.ownNetwork = true;
    auto sb = Sandbox::start(opts);
    ASSERT_TRUE(sb) << sb.error().msg;
    auto& s = **sb;

    // The token "x" is wrong, so each line is refused with "unauthorized" after it is parsed. The
    // "zz" array of empty strings pads the line.
    std::string line = R"({"v":1,"token":"x","op":"ping","zz":[)";
    while (line.size() < proto::kMaxRequestLine - 8) line += "\"\",";
    // The loop ends with the size between kMaxRequestLine-8 and kMaxRequestLine-6. These 5 bytes
    // bring it to between max-3 and max-1, so the line stays under the limit and is not refused as
    // too long.
    line += "\"\"]}\n";
    constexpr int kClients = 8;
    std::vector<Reply> replies(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back([&, i] {
            auto fd = s.dial();
            if (!fd) return;
            Client c(std::move(*fd));
            // Written from a thread because kivd may answer before the whole line is sent.
            std::thread w([&] { (void)c.sendRaw(line); });
            replies[i] = c.collect();
            w.join();
        });
    for (auto& t : clients) t.join();
    for (const auto& r : replies) {
        ASSERT_EQ(r.errors.size(), 1u) << r.readError;
        EXPECT_EQ(r.errors[0], "unauthorized");
    }
    // VmHWM is the peak resident size, kept below 200 MiB. VmRSS is the current size, and staying
    // below 64 MiB shows the memory went back.
    EXPECT_LT(maxStatusKb(s, "VmHWM"), 200 * 1024);
    EXPECT_LT(maxStatusKb(s, "VmRSS"), 64 * 1024);

    // A ping with the real token shows kivd still serves after the flood.
    auto fd = s.dial();
    ASSERT_TRUE(fd);
    Client c(std::move(*fd));
    proto::Request ping;
    ping.token = s.token();
    ping.op = "ping";
    ASSERT_TRUE(c.send(ping));
    auto rep = c.collect();
    ASSERT_TRUE(rep.exit) << rep.readError;
    EXPECT_EQ(rep.exit->code, 0);
    EXPECT_TRUE(rep.errors.empty());
    EXPECT_EQ(s.stop(), 0);
}
