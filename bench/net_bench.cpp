// net_bench: kivd's network ops in a throwaway sandbox with offline egress, against the tools a user
// would otherwise pick, in the same run:
//   the egress proxy (plain-HTTP requests/s, CONNECT tunnel throughput)  vs  tinyproxy with an allow filter;
//   the connect op's splice throughput                                   vs  a socat relay;
// plus the floor (the same transfer with no relay). Origins are in-process servers inside the sandbox's
// network. Prints Markdown table rows: | benchmark | ours | peer | peer's figure | ratio |.
// Usage: net_bench [SECONDS] [MIB]   (as root)
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_exit.h"
#include "common/fs.h"
#include "common/spawn.h"
#include "proto/request.h"
#include "tests/harness/client.h"
#include "tests/harness/netns.h"
#include "tests/harness/sandbox.h"
#include "tests/harness/testroot.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The allowed name both proxies are asked for; the hosts file written in main points it at
// loopback inside the sandbox, so requests to it reach the in-process origins.
const char* kHost = "registry.npmjs.org";  // allowed; 127.0.0.1 in the sandbox's hosts file

// Guards gBox, gDir and gPeers, which main and startPeer fill while cleanup, also handed to
// bench::gCleanup, tears them down.
std::mutex gMu;
std::unique_ptr<kivtest::Sandbox> gBox;
std::unique_ptr<kivtest::TempDir> gDir;
std::vector<pid_t> gPeers;

// Peers are signalled and reaped before the sandbox stops, because they run in its network
// namespaces and read config files from gDir, which is removed last.
void cleanup() {
    std::lock_guard lk(gMu);
    for (pid_t p : gPeers) {
        ::kill(p, SIGTERM);
        ::waitpid(p, nullptr, 0);
    }
    // Emptied so a second cleanup call does not signal pids that may have been reused.
    gPeers.clear();
    if (gBox) gBox->stop();
    gBox.reset();
    gDir.reset();
}

using bench::die;

// A peer tool started in the network of process `in`; stopped by pid at the end.
void startPeer(pid_t in, const std::vector<std::string>& args) {
    // nsenter joins only the network namespace of `in` through /proc/PID/ns/net; the peer's own
    // command follows "--".
    std::vector<std::string> argv = {"nsenter", "--net=/proc/" + std::to_string(in) + "/ns/net", "--"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto a = kiv::cStrings(argv);
    kiv::SpawnActions fa;
    // All three standard streams go to /dev/null so peer output never mixes with the Markdown rows
    // on stdout.
    posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(fa.get(), 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(fa.get(), 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    // A fixed PATH lets posix_spawnp find nsenter and nsenter find the tool.
    char* envp[] = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
    if (::posix_spawnp(&pid, "nsenter", fa.get(), kiv::SpawnAttr().get(), a.data(), envp) != 0) die("spawn " + args[0]);
    // Recorded under the lock so cleanup can stop it by pid.
    std::lock_guard lk(gMu);
    gPeers.push_back(pid);
}

// Up to 500 tries 10 ms apart, about 5 s, so the same call serves as a wait for a listener to come
// up and as the way measured connections are opened.
kiv::Fd dialIn(pid_t in, int port) {
    kiv::Fd out;
    for (int i = 0; i < 500 && !out; ++i) {
        (void)kivtest::inNetworkOf(in, [&] {
            if (auto fd = kivtest::dialTo("127.0.0.1", port)) out = std::move(*fd);
        });
        if (!out) std::this_thread::sleep_for(10ms);
    }
    if (!out) die("dial 127.0.0.1:" + std::to_string(port));
    return out;
}

// A single attempt: the socket is created inside the namespace of `in` and stays bound to that
// network after the call returns.
kiv::Fd listenIn(pid_t in, int port) {
    kiv::Fd out;
    (void)kivtest::inNetworkOf(in, [&] {
        if (auto fd = kivtest::listenOn("127.0.0.1", port)) out = std::move(*fd);
    });
    if (!out) die("listen on " + std::to_string(port));
    return out;
}

// Accepts for ever; each connection is served by fn on a thread of its own.
template <class F>
void serve(int ln, F fn) {
    // The acceptor thread is detached and ends only when accept fails, which main brings about by
    // shutting down the listening sockets at the end.
    std::thread([ln, fn] {
        for (;;) {
            int fd = ::accept4(ln, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            // Each connection gets its own detached thread; the kiv::Fd wrapper holds the
            // descriptor while fn runs.
            std::thread([fd, fn] {
                kiv::Fd s(fd);
                fn(fd);
            }).detach();
        }
    }).detach();
}

// Sends `bytes` zeros, then closes.
void source(int fd, size_t bytes) {
    // One 64 KiB buffer of zeros is sent repeatedly; MSG_NOSIGNAL and the n <= 0 exit end the loop
    // quietly when the reader goes away.
    std::vector<char> buf(1 << 16);
    while (bytes > 0) {
        ssize_t n = ::send(fd, buf.data(), std::min(bytes, buf.size()), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes -= size_t(n);
    }
}

// A keep-alive HTTP origin answering "ok" to every request.
void origin(int fd) {
    // Reads until a blank line ends a header, answers a fixed two-byte body, and keeps the
    // connection open unless that header asks for close.
    std::string in;
    char buf[8192];
    for (;;) {
        size_t end;
        while ((end = in.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            in.append(buf, size_t(n));
        }
        // Searching without the leading C matches both "Connection" and "connection".
        bool close = in.substr(0, end).find("onnection: close") != std::string::npos;
        // The header and its four-byte terminator are removed, so any pipelined next request stays
        // at the front of `in`.
        in.erase(0, end + 4);
        if (!kivtest::sendText(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok") || close) return;
    }
}

// Counts bytes until end of stream or an error; callers compare the total with the expected size,
// so a cut stream shows up as a short count.
size_t drain(int fd) {
    std::vector<char> buf(1 << 16);
    size_t n = 0;
    for (;;) {
        ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
        if (r <= 0) return n;
        n += size_t(r);
    }
}

// Requests per second of `clients` loops, each sending one request per new connection.
double requestsPerSecond(pid_t in, int port, int clients, double seconds) {
    // done sums completed requests over all client threads; stop ends their loops.
    std::atomic<long> done{0};
    std::atomic<bool> stop{false};
    // An absolute-form URI, as a forwarding proxy expects; Connection: close makes the answer end
    // at end of stream, which the read loop below relies on.
    std::string req = "GET http://" + std::string(kHost) + "/pkg HTTP/1.1\r\nHost: " + kHost +
                      "\r\nConnection: close\r\n\r\n";
    // The client sockets are opened from threads standing in the proxy's network.
    std::vector<std::thread> ts;
    // Timing starts before the threads and ends after the join, so thread start-up and the last
    // in-flight requests both fall within the measured interval.
    auto t0 = Clock::now();
    for (int i = 0; i < clients; ++i)
        ts.emplace_back([&] {
            (void)kivtest::inNetworkOf(in, [&] {
                while (!stop) {
                    auto fd = kivtest::dialTo("127.0.0.1", port);
                    if (!fd || !kivtest::sendText(fd->get(), req)) die("proxy request failed");
                    std::string answer;
                    char buf[4096];
                    ssize_t n;
                    while ((n = ::recv(fd->get(), buf, sizeof buf, 0)) > 0) answer.append(buf, size_t(n));
                    // Checks the status line and the "ok" body, so a count only grows when the
                    // request went through the relay to the origin.
                    if (!answer.starts_with("HTTP/1.") || !answer.ends_with("ok")) die("bad answer: " + answer);
                    ++done;
                }
            });
        });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : ts) t.join();
    // For example, 8 clients completing 30000 requests in 3.01 s give about 9967 req/s.
    return double(done) / std::chrono::duration<double>(Clock::now() - t0).count();
}

// miB/s of one download through a CONNECT tunnel.
double tunnelSpeed(pid_t in, int port, size_t mib) {
    kiv::Fd c = dialIn(in, port);
    auto t0 = Clock::now();
    // Port 443 of kHost resolves to the loopback listener that sends mib MiB of zeros; the CONNECT
    // exchange is inside the timed interval.
    kivtest::sendText(c.get(), "CONNECT " + std::string(kHost) + ":443 HTTP/1.1\r\nHost: " + kHost + ":443\r\n\r\n");
    std::string head = kivtest::readHead(c.get());
    if (head.find(" 200 ") == std::string::npos) die("CONNECT refused: " + head);
    size_t n = drain(c.get());
    // The expected size is mib << 20, e.g. 1024 MiB is 1073741824 bytes.
    if (n != mib << 20) die("tunnel carried " + std::to_string(n) + " bytes");
    return double(mib) / std::chrono::duration<double>(Clock::now() - t0).count();
}

// Takes an already connected socket, so only the transfer is timed; the Fd is held by value and
// released on return.
double plainSpeed(kiv::Fd c, size_t mib) {
    auto t0 = Clock::now();
    size_t n = drain(c.get());
    if (n != mib << 20) die("carried " + std::to_string(n) + " bytes");
    return double(mib) / std::chrono::duration<double>(Clock::now() - t0).count();
}

// miB/s of one download through kivd's connect op.
double connectSpeed(const kivtest::Sandbox& sb, int port, size_t mib) {
    auto fd = sb.dial();
    if (!fd) die("dial kivd");
    auto t0 = Clock::now();
    // A newline-terminated encoded request asks kivd to connect to `port` in the command network
    // (9000 in main).
    kivtest::sendText(fd->get(), proto::encodeRequest(kivtest::opRequest(sb.token(), "connect", port)) + "\n");
    char ok[16];
    // Exactly 16 bytes must arrive before the spliced data; MSG_WAITALL makes a short count mean
    // refusal or a closed stream.
    if (::recv(fd->get(), ok, sizeof ok, MSG_WAITALL) != 16) die("connect refused");
    size_t n = drain(fd->get());
    if (n != mib << 20) die("connect carried " + std::to_string(n) + " bytes");
    return double(mib) / std::chrono::duration<double>(Clock::now() - t0).count();
}

// The ratio is ours over theirs, e.g. 9000 against 6000 req/s prints 1.50; a zero peer figure
// prints 0 instead of dividing.
void row(const std::string& what, double ours, const std::string& unit, const std::string& peer, double theirs) {
    std::printf("| %s | %.0f %s | %s | %.0f %s | %.2f (speed) |\n", what.c_str(), ours, unit.c_str(), peer.c_str(),
                theirs, unit.c_str(), theirs > 0 ? ours / theirs : 0.0);
    // Flushed so rows already printed survive a later die().
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    // Defaults are 3 s per run and 1024 MiB per transfer; atof and atol give 0 on text that is not
    // a number.
    double seconds = argc > 1 ? std::atof(argv[1]) : 3;
    size_t mib = argc > 2 ? size_t(std::atol(argv[2])) : 1024;
    bench::kGProgram = "net_bench";
    // Registered before anything is created, so a signal during setup still tears down what
    // exists.
    bench::gCleanup = cleanup;
    bench::watchSignals();
    // Writes to a closed socket then fail with an error instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);

    gDir = std::make_unique<kivtest::TempDir>("kiv-netbench");
    const std::string& d = gDir->path();
    // Inside the sandbox kHost resolves to loopback through files only, per the nsswitch.conf
    // bound below.
    kivtest::writeFile(d + "/hosts", "127.0.0.1 localhost " + std::string(kHost) + "\n");
    kivtest::writeFile(d + "/nsswitch.conf", "hosts: files\n");
    // An anchored pattern matching just kHost; with FilterDefaultDeny the file acts as tinyproxy's
    // allow list.
    kivtest::writeFile(d + "/filter", "^registry\\.npmjs\\.org$\n");
    kivtest::writeFile(d + "/tinyproxy.conf", "Port 8888\nListen 127.0.0.1\nTimeout 600\nMaxClients 512\n"
                                              "LogLevel Critical\nDisableViaHeader Yes\nFilter \"" + d + "/filter\"\n"
                                              "FilterType ere\nFilterDefaultDeny Yes\nConnectPort 443\n");

    kivtest::SandboxOptions opts;
    opts.ownNetwork = true;
    opts.env["KIVD_EGRESS"] = "farm";
    opts.binds["/etc/hosts"] = d + "/hosts";
    opts.binds["/etc/nsswitch.conf"] = d + "/nsswitch.conf";
    auto sb = kivtest::Sandbox::start(opts);
    if (!sb) die(sb.error().msg);
    {
        // Moved in under gMu because cleanup reads gBox.
        std::lock_guard lk(gMu);
        gBox = std::move(*sb);
    }
    // The sandbox's own network, where the origins and tinyproxy run.
    pid_t boxNet = gBox->pid();

    // The proxy's port and a process standing in the command network.
    auto execOut = [](std::vector<std::string> argv) {
        auto fd = gBox->dial();
        if (!fd) die("dial kivd");
        kivtest::Client c(std::move(*fd));
        if (!c.send(kivtest::execRequest(gBox->token(), std::move(argv)))) die("exec");
        (void)c.frame(proto::kKindCloseStdin, "");
        return c.collect().out;
    };
    std::string env = execOut({"env"});
    auto at = env.find("\nHTTP_PROXY=http://127.0.0.1:");
    if (at == std::string::npos) die("no proxy in the command environment");
    // 29 is the length of the searched text, so the substring starts at the port digits; stoi
    // stops at the newline after them.
    int proxyPort = std::stoi(env.substr(at + 29));
    // Backgrounded with all streams redirected, so exec returns while the sleep keeps a process
    // alive in the command network.
    execOut({"sh", "-c", "sleep 100000 </dev/null >/dev/null 2>&1 &"});
    pid_t cmdNet = 0;
    // /proc cmdline holds NUL-terminated arguments, 13 bytes here; the literal is split so "\0" is
    // not read together with the following "1" as one octal escape, and the explicit length keeps
    // the embedded NULs.
    std::string want = std::string("sleep\0" "100000\0", 13);
    for (int i = 0; i < 500 && !cmdNet; ++i) {
        for (pid_t p : gBox->processes())
            if (kiv::readFile("/proc/" + std::to_string(p) + "/cmdline").value_or("") == want) cmdNet = p;
        if (!cmdNet) std::this_thread::sleep_for(10ms);
    }
    if (!cmdNet) die("no command-network process");

    // HTTP origin on 80 and byte source on 443 in the sandbox network, where kHost points; a
    // second byte source on 9000 in the command network for the connect op, socat and the floor.
    kiv::Fd web = listenIn(boxNet, 80), tls = listenIn(boxNet, 443), src = listenIn(cmdNet, 9000);
    serve(web.get(), origin);
    serve(tls.get(), [mib](int fd) { source(fd, mib << 20); });
    serve(src.get(), [mib](int fd) { source(fd, mib << 20); });
    // tinyproxy looks names up in /etc/hosts: its own mount namespace gets the sandbox's.
    startPeer(boxNet, {"unshare", "-m", "--", "sh", "-c", "mount --bind \"$1\" /etc/hosts && exec tinyproxy -d -c \"$2\"",
                       "sh", d + "/hosts", d + "/tinyproxy.conf"});
    // socat forks a relay from 9001 to the source on 9000 for each accepted connection.
    startPeer(cmdNet, {"socat", "TCP-LISTEN:9001,bind=127.0.0.1,reuseaddr,fork", "TCP:127.0.0.1:9000"});
    // Readiness probes only; the connections opened are closed immediately.
    dialIn(boxNet, 8888);  // both peers listen before the runs start
    dialIn(cmdNet, 9001);

    const int clients = 8;
    std::fprintf(stderr, "net: requests/s, %d clients, %.0f s per run\n", clients, seconds);
    double ours = 0, theirs = 0;
    // Rounds alternate ours and the peer's and keep each side's best figure, so warm-up and noise
    // affect both alike.
    for (int round = 0; round < 2; ++round) {
        ours = std::max(ours, requestsPerSecond(cmdNet, proxyPort, clients, seconds));
        theirs = std::max(theirs, requestsPerSecond(boxNet, 8888, clients, seconds));
    }
    // Straight to the origin with no relay in between.
    double direct = requestsPerSecond(boxNet, 80, clients, seconds);
    std::string what = "egress proxy, plain-HTTP requests/s (" + std::to_string(clients) + " clients, a connection each)";
    row(what, ours, "req/s", "tinyproxy, allow filter", theirs);
    row(what, ours, "req/s", "no relay (floor)", direct);

    std::fprintf(stderr, "net: CONNECT tunnel, %zu MiB\n", mib);
    double floor = 0;
    ours = theirs = 0;
    for (int round = 0; round < 3; ++round) {
        ours = std::max(ours, tunnelSpeed(cmdNet, proxyPort, mib));
        theirs = std::max(theirs, tunnelSpeed(boxNet, 8888, mib));
        // The floor reads the 443 source directly.
        floor = std::max(floor, plainSpeed(dialIn(boxNet, 443), mib));
    }
    row("egress proxy, CONNECT tunnel throughput (" + std::to_string(mib) + " MiB)", ours, "MiB/s",
        "tinyproxy, allow filter", theirs);
    row("egress proxy, CONNECT tunnel throughput (" + std::to_string(mib) + " MiB)", ours, "MiB/s",
        "no relay (floor)", floor);

    std::fprintf(stderr, "net: connect splice, %zu MiB\n", mib);
    ours = theirs = floor = 0;
    for (int round = 0; round < 3; ++round) {
        // Through kivd's connect op to the source on 9000, against socat on 9001 and the source
        // read directly.
        ours = std::max(ours, connectSpeed(*gBox, 9000, mib));
        theirs = std::max(theirs, plainSpeed(dialIn(cmdNet, 9001), mib));
        floor = std::max(floor, plainSpeed(dialIn(cmdNet, 9000), mib));
    }
    row("`connect` splice throughput (" + std::to_string(mib) + " MiB)", ours, "MiB/s", "socat relay", theirs);
    row("`connect` splice throughput (" + std::to_string(mib) + " MiB)", ours, "MiB/s", "no relay (floor)", floor);

    ::shutdown(web.get(), SHUT_RDWR);
    ::shutdown(tls.get(), SHUT_RDWR);
    ::shutdown(src.get(), SHUT_RDWR);
    // _Exit skips static destructors and atexit handlers while the detached server threads are
    // still running.
    cleanup();
    std::_Exit(0);
}
