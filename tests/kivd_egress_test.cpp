#include <gtest/gtest.h>

#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "common/fs.h"
#include "common/spawn.h"
#include "proto/frame.h"
#include "proto/request.h"
#include "tests/harness/client.h"
#include "tests/harness/netns.h"
#include "tests/harness/sandbox.h"

using namespace kivtest;
using namespace std::chrono_literals;

namespace {

const char* kAllowed = "registry.npmjs.org";  // on the built-in allow-list; 127.0.0.1 in the sandbox
const char* kAllowedDown = "deb.debian.org";  // allowed too; 127.0.0.2, where nothing listens
const char* kAllowedTls = "pypi.org";         // allowed too; 127.0.0.3, a TLS server in the real-client test

std::string slurp(const std::string& path) { return kiv::readFile(path).value_or(""); }

// Decodes a chunked body; the rest of the text after the last chunk is dropped.
std::string unchunk(std::string_view s) {
    std::string out;
    for (;;) {
        auto nl = s.find("\r\n");
        if (nl == std::string_view::npos) return out + "<cut>";
        size_t n = std::stoul(std::string(s.substr(0, nl)), nullptr, 16);
        if (n == 0) return out;
        out += s.substr(nl + 2, n);
        s.remove_prefix(nl + 2 + n + 2);
    }
}

// The fake origins inside the sandbox's own network: a byte echo on 127.0.0.1:443 and an HTTP server
// on 127.0.0.1:80 that records each request and answers with a chunked body and hop-by-hop headers.
struct Upstreams {
    kiv::Fd tls, web;
    std::thread tlsLoop, webLoop;
    std::mutex mu;
    std::vector<std::string> requests;  // head and raw body of each

    void start(pid_t pid) {
        auto r = inNetworkOf(pid, [&] {
            auto a = listenOn("127.0.0.1", 443), b = listenOn("127.0.0.1", 80);
            ASSERT_TRUE(a && b);
            tls = std::move(*a);
            web = std::move(*b);
        });
        ASSERT_TRUE(r);
        tlsLoop = std::thread([this] {
            for (;;) {
                int fd = ::accept4(tls.get(), nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) return;
                std::thread([fd] {
                    kiv::Fd s(fd);
                    char buf[65536];
                    ssize_t n;
                    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
                        if (!sendText(fd, std::string_view(buf, size_t(n)))) break;
                }).detach();
            }
        });
        webLoop = std::thread([this] {
            for (;;) {
                int fd = ::accept4(web.get(), nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) return;
                kiv::Fd s(fd);
                std::string head = readHead(fd), body;
                if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
                    while (!body.ends_with("0\r\n\r\n")) {
                        char c;
                        if (::recv(fd, &c, 1, 0) != 1) break;
                        body += c;
                    }
                } else if (auto cl = head.find("Content-Length: "); cl != std::string::npos) {
                    body.resize(std::stoul(head.substr(cl + 16)));
                    size_t got = 0;
                    while (got < body.size()) {
                        ssize_t n = ::recv(fd, body.data() + got, body.size() - got, 0);
                        if (n <= 0) break;
                        got += size_t(n);
                    }
                }
                {
                    std::lock_guard lock(mu);
                    requests.push_back(head + body);
                }
                if (head.find(" /length ") != std::string::npos)
                    sendText(fd, "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\nhello world");
                else
                    sendText(fd,
                             "HTTP/1.1 200 OK\r\nConnection: X-Drop\r\nX-Drop: 1\r\nKeep-Alive: timeout=5\r\n"
                             "X-Keep: 2\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
            }
        });
    }
    void stop() {
        ::shutdown(tls.get(), SHUT_RDWR);
        ::shutdown(web.get(), SHUT_RDWR);
        if (tlsLoop.joinable()) tlsLoop.join();
        if (webLoop.joinable()) webLoop.join();
    }
};

class KivdEgress : public ::testing::Test {
protected:
    static SandboxOptions options(const std::string& egress) {
        SandboxOptions opts;
        opts.ownNetwork = true;
        opts.env["KIVD_EGRESS"] = egress;
        opts.env["KIVD_PATH"] = "/p";
        opts.binds["/etc/hosts"] = etc->path() + "/hosts";
        opts.binds["/etc/nsswitch.conf"] = etc->path() + "/nsswitch.conf";
        return opts;
    }

    static void SetUpTestSuite() {
        etc = new TempDir("kivtest-etc");
        writeFile(*etc / "hosts", "127.0.0.1 localhost\n127.0.0.1 " + std::string(kAllowed) + "\n127.0.0.2 " +
                                      kAllowedDown + "\n127.0.0.3 " + kAllowedTls + "\n127.0.0.1 evil.example\n");
        writeFile(*etc / "nsswitch.conf", "hosts: files\n");
        auto sb = Sandbox::start(options("farm"));
        ASSERT_TRUE(sb) << sb.error().msg;
        box = sb->release();
        up = new Upstreams();
        up->start(box->pid());

        Reply r = exec({"env"});
        auto at = r.out.find("\nHTTP_PROXY=http://127.0.0.1:");
        ASSERT_NE(at, std::string::npos) << r.out;
        proxyPort = std::stoi(r.out.substr(at + 29));
        // A process that stays in the command network, so the test can open sockets there.
        exec({"sh", "-c", "sleep 1000 </dev/null >/dev/null 2>&1 &"});
        std::string want = std::string("sleep\0" "1000\0", 11);
        for (int i = 0; i < 200 && !commandPid; ++i) {
            for (pid_t p : box->processes())
                if (slurp("/proc/" + std::to_string(p) + "/cmdline") == want) commandPid = p;
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_GT(commandPid, 0);
    }
    static void TearDownTestSuite() {
        if (box) {
            EXPECT_EQ(box->stop(), 0);
        }
        if (up) up->stop();
        delete up;
        delete box;
        delete etc;
        up = nullptr;
        box = nullptr;
        etc = nullptr;
    }

    static Reply exec(std::vector<std::string> argv) {
        auto fd = box->dial();
        EXPECT_TRUE(fd);
        Client c(std::move(*fd));
        EXPECT_TRUE(c.send(execRequest(box->token(), std::move(argv))));
        EXPECT_TRUE(c.frame(proto::kKindCloseStdin, ""));
        return c.collect();
    }

    // A connection to the proxy from inside the command network.
    static kiv::Fd proxyConn() {
        kiv::Fd out;
        EXPECT_TRUE(inNetworkOf(commandPid, [&] {
            auto fd = dialTo("127.0.0.1", proxyPort);
            EXPECT_TRUE(fd) << fd.error().msg;
            if (fd) out = std::move(*fd);
        }));
        return out;
    }

    // One request to the proxy; its whole answer (the proxy closes after refusals).
    static std::string ask(const std::string& request) {
        kiv::Fd c = proxyConn();
        sendText(c.get(), request);
        return readAll(c.get());
    }

    static std::string forbidden(const std::string& host) {
        std::string body = "tarvik: " + host +
                           " is not reachable: this session is offline, so mock the service (package installs from "
                           "the registries still work)\n";
        return "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nX-Tarvik-Blocked: " + host +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    }

    static bool logged(const std::string& line) {
        for (int i = 0; i < 100; ++i) {
            if (box->log().find(line + "\n") != std::string::npos) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    static inline TempDir* etc = nullptr;
    static inline Sandbox* box = nullptr;
    static inline Upstreams* up = nullptr;
    static inline int proxyPort = 0;
    static inline pid_t commandPid = 0;
};

TEST_F(KivdEgress, CommandsRunOfflineWithTheProxyVariables) {
    Reply r = exec({"ip", "-o", "link"});
    ASSERT_TRUE(r.exit);
    EXPECT_EQ(r.exit->code, 0) << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_EQ(r.out.rfind("1: lo: <LOOPBACK,UP,LOWER_UP>", 0), 0u) << r.out;

    r = exec({"env"});
    std::string p = "http://127.0.0.1:" + std::to_string(proxyPort);
    for (const char* v : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "npm_config_proxy",
                          "npm_config_https_proxy", "YARN_HTTP_PROXY", "YARN_HTTPS_PROXY", "PIP_PROXY",
                          "CARGO_HTTP_PROXY"})
        EXPECT_NE(r.out.find("\n" + std::string(v) + "=" + p + "\n"), std::string::npos) << v;
    EXPECT_NE(r.out.find("\nNO_PROXY=localhost,127.0.0.1,::1\n"), std::string::npos);
    EXPECT_NE(r.out.find("\nno_proxy=localhost,127.0.0.1,::1\n"), std::string::npos);
    EXPECT_NE(r.out.find("\nGOPROXY=https://"), std::string::npos);
    EXPECT_NE(r.out.find("PATH=/opt/tarvik/offline/bin:/p:"), std::string::npos) << r.out;
    EXPECT_TRUE(logged("egress: farm proxy on 127.0.0.1:" + std::to_string(proxyPort) +
                       ", commands in their own network"));

    struct stat st;
    ASSERT_EQ(::stat(box->hostPath("/opt/tarvik/offline/bin/git").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat(box->hostPath("/etc/profile.d/tarvik-offline.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(KivdEgress, TunnelsOnlyToPort443OfAllowedHosts) {
    kiv::Fd c = proxyConn();
    // Bytes behind the request head go through the tunnel first.
    sendText(c.get(), "CONNECT " + std::string(kAllowed) + ":443 HTTP/1.1\r\nHost: x\r\n\r\nearly|");
    EXPECT_EQ(readHead(c.get()), "HTTP/1.1 200 Connection established\r\n\r\n");
    sendText(c.get(), "late");
    ::shutdown(c.get(), SHUT_WR);
    EXPECT_EQ(readAll(c.get()), "early|late");

    EXPECT_EQ(ask("CONNECT " + std::string(kAllowed) + ":8443 HTTP/1.1\r\n\r\n"), forbidden(kAllowed));
    EXPECT_TRUE(logged("egress: blocked CONNECT " + std::string(kAllowed) + ":8443"));
    EXPECT_EQ(ask("CONNECT Evil.Example:443 HTTP/1.1\r\n\r\n"), forbidden("Evil.Example"));
    EXPECT_TRUE(logged(" egress: blocked CONNECT Evil.Example:443"));
    EXPECT_EQ(ask("CONNECT sub." + std::string(kAllowed) + ":443 HTTP/1.1\r\n\r\n"), forbidden("sub." + std::string(kAllowed)));

    std::string bad = ask("CONNECT " + std::string(kAllowedDown) + ":443 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(bad.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << bad;
    EXPECT_NE(bad.find("\r\n\r\ntarvik: dial tcp 127.0.0.2:443: connect: connection refused\n"), std::string::npos)
        << bad;
}

TEST_F(KivdEgress, ForwardsPlainHttpWithoutHopHeadersToTheCheckedHost) {
    {
        std::lock_guard lock(up->mu);
        up->requests.clear();
    }
    std::string answer = ask("POST http://" + std::string(kAllowed) + "/pkg?x=1 HTTP/1.1\r\n"
                             "Host: evil.example\r\n"
                             "Connection: close, X-Drop\r\nX-Drop: 1\r\nKeep-Alive: 5\r\nProxy-Connection: keep-alive\r\n"
                             "Proxy-Authorization: Basic Zm9vOmJhcg==\r\nTE: trailers\r\nUpgrade: h2c\r\n"
                             "X-Keep: yes\r\nTransfer-Encoding: chunked\r\n\r\n"
                             "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
    std::string seen;
    {
        std::lock_guard lock(up->mu);
        ASSERT_EQ(up->requests.size(), 1u);
        seen = up->requests[0];
    }
    EXPECT_EQ(seen.rfind("POST /pkg?x=1 HTTP/1.1\r\nHost: " + std::string(kAllowed) + "\r\n", 0), 0u) << seen;
    EXPECT_NE(seen.find("\r\nX-Keep: yes\r\n"), std::string::npos) << seen;
    for (const char* h : {"evil.example", "X-Drop", "Keep-Alive", "Proxy-", "TE:", "Upgrade", "Connection"})
        EXPECT_EQ(seen.find(h), std::string::npos) << h << " in " << seen;
    auto body = seen.find("\r\n\r\n");
    EXPECT_EQ(unchunk(seen.substr(body + 4)), "abcde");

    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    auto end = answer.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    std::string head = answer.substr(0, end + 2);
    EXPECT_NE(head.find("\r\nX-Keep: 2\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("X-Drop"), std::string::npos) << head;
    EXPECT_EQ(head.find("Keep-Alive"), std::string::npos) << head;
    EXPECT_EQ(unchunk(answer.substr(end + 4)), "hello world");
}

TEST_F(KivdEgress, ForwardsBodiesOfKnownLength) {
    {
        std::lock_guard lock(up->mu);
        up->requests.clear();
    }
    std::string answer = ask("PUT http://" + std::string(kAllowed) + "/length HTTP/1.0\r\nContent-Length: 4\r\n\r\nbody");
    {
        std::lock_guard lock(up->mu);
        ASSERT_EQ(up->requests.size(), 1u);
        EXPECT_EQ(up->requests[0], "PUT /length HTTP/1.1\r\nHost: " + std::string(kAllowed) +
                                       "\r\nContent-Length: 4\r\n\r\nbody");
    }
    EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\nhello world");
}

TEST_F(KivdEgress, RefusesOtherPlainHttp) {
    struct Case {
        std::string request, host, log;
    } cases[] = {
        {"GET http://" + std::string(kAllowed) + ":8080/x HTTP/1.1\r\n\r\n", kAllowed,
         "egress: blocked GET http://" + std::string(kAllowed) + ":8080/x"},
        {"GET http://user:secret@Evil.Example/p HTTP/1.1\r\n\r\n", "Evil.Example",
         "egress: blocked GET http://user:xxxxx@Evil.Example/p"},
        {"GET https://" + std::string(kAllowed) + "/ HTTP/1.1\r\n\r\n", kAllowed,
         "egress: blocked GET https://" + std::string(kAllowed) + "/"},
        {"GET /origin/form HTTP/1.1\r\nHost: " + std::string(kAllowed) + "\r\n\r\n", kAllowed,
         "egress: blocked GET /origin/form"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ask(c.request), forbidden(c.host)) << c.request;
        EXPECT_TRUE(logged(c.log)) << c.log;
    }
    EXPECT_EQ(box->log().find("secret"), std::string::npos);
}

// Threads of the serving kivd (the PID-1 mode's child).
int kivdThreads(const Sandbox& box) {
    for (pid_t p : box.processes()) {
        if (p == box.pid() || slurp("/proc/" + std::to_string(p) + "/comm") != "kivd\n") continue;
        std::string st = slurp("/proc/" + std::to_string(p) + "/status");
        auto at = st.find("\nThreads:");
        if (at != std::string::npos) return std::stoi(st.substr(at + 9));
    }
    return -1;
}

TEST_F(KivdEgress, HostileClientsDoNotHurtTheProxy) {
    int threads = kivdThreads(*box);
    ASSERT_GT(threads, 0);
    EXPECT_EQ(ask("NOT HTTP AT ALL\r\n\r\n").rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
    // A head over the limit is refused without growing.
    kiv::Fd c = proxyConn();
    sendText(c.get(), "GET http://" + std::string(kAllowed) + "/ HTTP/1.1\r\n");
    std::string line = "X-Big: " + std::string(64 << 10, 'a') + "\r\n";
    for (int i = 0; i < 32 && sendText(c.get(), line); ++i) {}
    EXPECT_EQ(readAll(c.get()).rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
    // Clients that vanish mid-request, and a tunnel whose client goes away.
    for (int i = 0; i < 20; ++i) {
        kiv::Fd v = proxyConn();
        sendText(v.get(), i % 2 ? "CONNECT " + std::string(kAllowed) + ":443 HTTP/1.1\r\n\r\nx" : "GET http://");
    }
    // Still serving, plain HTTP through a kept connection twice.
    kiv::Fd k = proxyConn();
    for (int i = 0; i < 2; ++i) {
        sendText(k.get(), "GET http://" + std::string(kAllowed) + "/again HTTP/1.1\r\n\r\n");
        std::string head = readHead(k.get());
        EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
        std::string rest;
        char ch;
        while (!rest.ends_with("0\r\n\r\n") && ::recv(k.get(), &ch, 1, 0) == 1) rest += ch;
        EXPECT_EQ(unchunk(rest), "hello world");
    }
    k.reset();
    // Every connection's task ends with its connection.
    int now = -1;
    for (int i = 0; i < 500 && (now = kivdThreads(*box)) > threads; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_LE(now, threads);
}

// A host program run in the network of process `in`, standard output to a file; its pid.
pid_t spawnIn(pid_t in, std::vector<std::string> args, const std::string& out) {
    std::vector<std::string> argv = {"nsenter", "--net=/proc/" + std::to_string(in) + "/ns/net", "--"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto a = kiv::cStrings(argv);
    kiv::SpawnActions fa;
    posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(fa.get(), 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(fa.get(), 2, "/dev/null", O_WRONLY, 0);
    char* envp[] = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "nsenter", fa.get(), kiv::SpawnAttr().get(), a.data(), envp) != 0) return -1;
    return pid;
}

int waitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(KivdEgress, RealClientsGoThroughTheProxy) {
    TempDir work("kivtest-tls");
    std::string key = work / "key.pem", cert = work / "cert.pem", out = work / "out";
    ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                           "-subj /CN=" + std::string(kAllowedTls) + " -keyout " + key + " -out " + cert +
                           " >/dev/null 2>&1").c_str()),
              0);
    pid_t server = spawnIn(box->pid(), {"openssl", "s_server", "-accept", "127.0.0.3:443", "-cert", cert, "-key", key,
                                        "-www", "-quiet"},
                           "/dev/null");
    ASSERT_GT(server, 0);
    struct Stop {
        pid_t pid;
        ~Stop() {
            ::kill(pid, SIGTERM);
            waitFor(pid);
        }
    } stop{server};
    bool up = false;
    for (int i = 0; i < 500 && !up; ++i) {
        (void)inNetworkOf(box->pid(), [&] { up = bool(dialTo("127.0.0.3", 443)); });
        if (!up) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(up);

    std::string proxy = "http://127.0.0.1:" + std::to_string(proxyPort);
    // curl speaks TLS to the origin through a CONNECT tunnel; the proxy never sees inside it.
    EXPECT_EQ(waitFor(spawnIn(commandPid, {"curl", "-sSk", "--max-time", "20", "-x", proxy,
                                           "https://" + std::string(kAllowedTls) + "/"},
                              out)),
              0);
    EXPECT_NE(slurp(out).find("s_server"), std::string::npos) << slurp(out);
    EXPECT_EQ(waitFor(spawnIn(commandPid, {"curl", "-sS", "--max-time", "20", "-x", proxy,
                                           "http://" + std::string(kAllowed) + "/x"},
                              out)),
              0);
    EXPECT_EQ(slurp(out), "hello world");
    // A refused host: curl reports the proxy's 403 for the tunnel.
    EXPECT_EQ(waitFor(spawnIn(commandPid, {"curl", "-sS", "--max-time", "20", "-x", proxy, "https://evil.example/"},
                              out)),
              56);
}

TEST_F(KivdEgress, PortsAndConnectLookIntoTheCommandNetwork) {
    Reply r = exec({"sh", "-c", "nc -ll -p 3000 -e /bin/cat </dev/null >/dev/null 2>&1 &"});
    ASSERT_TRUE(r.exit);
    std::string data;
    for (int i = 0; i < 200; ++i) {
        auto fd = box->dial();
        ASSERT_TRUE(fd);
        Client c(std::move(*fd));
        ASSERT_TRUE(c.send(opRequest(box->token(), "ports")));
        data = c.collect().data;
        if (data.find("\"port\":3000") != std::string::npos) break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_NE(data.find("{\"port\":3000,"), std::string::npos) << data;
    EXPECT_NE(data.find("{\"port\":" + std::to_string(proxyPort) + ",\"addr\":\"127.0.0.1\"}"), std::string::npos)
        << data;

    auto fd = box->dial();
    ASSERT_TRUE(fd);
    sendText(fd->get(), proto::encodeRequest(opRequest(box->token(), "connect", 3000)) + "\n");
    std::string ok(16, '\0');
    ASSERT_EQ(::recv(fd->get(), ok.data(), 16, MSG_WAITALL), 16);
    EXPECT_EQ(ok.substr(5), "{\"ok\":true}");
    sendText(fd->get(), "echo me");
    std::string back(7, '\0');
    ASSERT_EQ(::recv(fd->get(), back.data(), 7, MSG_WAITALL), 7);
    EXPECT_EQ(back, "echo me");
}

TEST(KivdEgressStart, OnlyFarmIsAcceptedAndAStartWithoutEgressClearsTheShims) {
    TempDir persist("kivtest-persist");
    {
        SandboxOptions opts;
        opts.ownNetwork = true;
        opts.env["KIVD_EGRESS"] = "Farm";
        auto sb = Sandbox::start(opts);
        ASSERT_FALSE(sb);
        EXPECT_NE(sb.error().msg.find("egress: unknown KIVD_EGRESS \"Farm\"\n"), std::string::npos) << sb.error().msg;
        EXPECT_NE(sb.error().msg.find("status 1"), std::string::npos) << sb.error().msg;
    }
    {
        SandboxOptions opts;
        opts.ownNetwork = true;
        opts.persist = persist.path();
        opts.env["KIVD_EGRESS"] = "farm";
        auto sb = Sandbox::start(opts);
        ASSERT_TRUE(sb) << sb.error().msg;
        EXPECT_EQ(::access((*sb)->hostPath("/opt/tarvik/offline/bin/curl").c_str(), X_OK), 0);
        EXPECT_EQ((*sb)->stop(), 0);
    }
    {
        SandboxOptions opts;
        opts.ownNetwork = true;
        opts.persist = persist.path();
        auto sb = Sandbox::start(opts);
        ASSERT_TRUE(sb) << sb.error().msg;
        EXPECT_NE(::access((*sb)->hostPath("/opt/tarvik/offline").c_str(), F_OK), 0);
        EXPECT_NE(::access((*sb)->hostPath("/etc/profile.d/tarvik-offline.sh").c_str(), F_OK), 0);
        EXPECT_EQ(::access((*sb)->hostPath("/opt/tarvik/bin/kivd").c_str(), F_OK), 0);
        EXPECT_EQ((*sb)->stop(), 0);
    }
}

}  // namespace
