// The daemon program end to end: `vantor-pty daemon` started as a process, spoken to with raw
// frames over its unix socket.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "protocol/base64.h"
#include "protocol/frame.h"
#include "protocol/request.h"
#include "protocol/response.h"
#include "runtime/registration.h"
#include "common/fs.h"
#include "tests/support/temp_dir.h"

using namespace std::chrono_literals;
using namespace vantor;
using protocol::Request;
using protocol::Response;
using kiv::Fd;
namespace fs = std::filesystem;

// Passed to posix_spawn so the daemon inherits the test's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

#ifdef __SANITIZE_ADDRESS__
// The leak check that the sanitizer runs as the daemon exits alone takes longer than a plain shutdown.
constexpr auto kQuickShutdown = 2s;
#else
// Upper bound for a shutdown with a live stream to end both the stream and the process.
constexpr auto kQuickShutdown = 300ms;
#endif

// One daemon process with its standard error in a pipe; killed and reaped at the end if still there.
class DaemonProcess {
public:
    // Starts the daemon on root with name "n". Its standard error goes to a pipe, and an optional
    // descriptor limit is set on the child.
    explicit DaemonProcess(const fs::path& root, std::optional<rlim_t> fileLimit = std::nullopt) : root_(root) {
        int err[2];
        // Both ends are close-on-exec; dup2 gives the child a descriptor 2 without that flag, so
        // only standard error survives exec.
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        std::vector<std::string> args{std::string(KIV_BIN_DIR) + "/vantor-pty", "daemon", "--name", "n",
                                      "--runtime-dir", root.string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        ::close(err[1]);
        // The parent's write end was closed above, so the pipe reaches its end once the daemon
        // exits.
        err_ = Fd(err[0]);
        ::fcntl(err_.get(), F_SETFL, O_NONBLOCK);
        // The limit is set with prlimit after the spawn, so the daemon may briefly run with the
        // inherited limit.
        if (fileLimit) {
            rlimit lim{*fileLimit, *fileLimit};
            EXPECT_EQ(::prlimit(pid_, RLIMIT_NOFILE, &lim, nullptr), 0);
        }
    }
    // Only a daemon not yet seen to exit is killed. It is then reaped so no zombie is left.
    ~DaemonProcess() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            // A killed daemon can't remove its socket from the shared per-user folder.
            if (!socket_.empty()) ::unlink(socket_.c_str());
        }
    }

    fs::path dir() const { return root_ / "n"; }
    pid_t pid() const { return pid_; }

    // Waits for "service.json" and reads it.
    runtime::Registration registration() {
        // Polls every 2 ms for up to 10 s, and keeps the socket path so the destructor can unlink
        // it.
        for (auto deadline = Clock::now() + 10s; Clock::now() < deadline; std::this_thread::sleep_for(2ms)) {
            if (auto r = runtime::readRegistration(dir())) {
                socket_ = r->socket;
                return *r;
            }
        }
        ADD_FAILURE() << "no registration";
        return {};
    }

    // The exit status, or -1 when the daemon still runs at the deadline.
    int waitExit(std::chrono::milliseconds limit) {
        for (auto deadline = Clock::now() + limit; Clock::now() < deadline; std::this_thread::sleep_for(5ms)) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                // A death by signal is reported as 128 plus the signal number; SIGKILL gives 137.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
        }
        return -1;
    }

    // Everything written to standard error so far.
    std::string stderrText() {
        // The pipe is non-blocking, so reading stops when it is empty instead of waiting. Text
        // accumulates, so each call returns everything written so far.
        char buf[4096];
        ssize_t n;
        while ((n = ::read(err_.get(), buf, sizeof buf)) > 0) errText_.append(buf, size_t(n));
        return errText_;
    }

private:
    fs::path root_;
    pid_t pid_ = -1;
    std::string socket_;
    bool exited_ = false;
    Fd err_;
    std::string errText_;
};

Fd connectTo(const fs::path& socket) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr is zeroed and at most sizeof sun_path - 1 bytes are copied, so the path stays
    // NUL-terminated.
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    // A refused connection gives an empty Fd, which callers may test.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return Fd();
    }
    return Fd(fd);
}

// A raw connection: sends envelopes, reads responses and output frames.
struct Conn {
    Fd fd;
    std::string token;

    static Conn open(const runtime::Registration& reg) { return Conn{connectTo(reg.socket), reg.token}; }
    // Uses the registration's token unless one is given, which lets tests send a wrong token.
    void send(Request r, std::optional<std::string> token = std::nullopt) {
        ASSERT_TRUE(protocol::sendEnvelope(fd.get(), {token.value_or(this->token), std::move(r)}));
    }
    Result<Response> read() { return protocol::readResponse(fd.get()); }
    Result<protocol::StreamEvent> readEvent() { return protocol::readEventFrame(fd.get()); }
    // The connection reached its end without another frame.
    bool atEnd() {
        // True only for a clean end of stream; a frame or any other read error counts as not at
        // the end.
        auto f = protocol::readFrame(fd.get());
        return !f && f.error().kind == ErrorKind::UnexpectedEof;
    }
};

Response call(const runtime::Registration& reg, Request r, std::optional<std::string> token = std::nullopt) {
    auto c = Conn::open(reg);
    c.send(std::move(r), token);
    auto resp = c.read();
    EXPECT_TRUE(resp) << resp.error().what();
    // A failed read records a test failure and returns a placeholder Error, so the caller's own
    // checks still run.
    return resp.value_or(Response{Response::Error{"<no response>"}});
}

std::string errorText(const Response& r) {
    auto* e = std::get_if<Response::Error>(&r.value);
    // Non-error responses are shown in angle brackets, so comparing them with an expected message
    // fails visibly.
    return e ? e->message : "<" + protocol::debugResponse(r) + ">";
}

Conn own(const runtime::Registration& reg, std::optional<std::string> ticket = std::nullopt) {
    auto c = Conn::open(reg);
    // Sends Own without reading; the caller reads Owned or the error.
    c.send({Request::Own{reg.instanceId, std::move(ticket)}});
    return c;
}

Request::Create createShell(const std::string& script) {
    Request::Create c;
    c.program = "sh";
    c.args = {"-c", script};
    c.cwd = "/";
    c.cols = 80;
    c.rows = 24;
    return c;
}

uint64_t createTerminal(const runtime::Registration& reg, const std::string& script) {
    auto r = call(reg, {createShell(script)});
    auto* created = std::get_if<Response::Created>(&r.value);
    EXPECT_TRUE(created) << errorText(r);
    // Returns 0 when creation failed, after recording the failure.
    return created ? created->terminal.id : 0;
}

// Signal 0 only checks for existence; ESRCH means no such process.
bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A daemon claimed by an owner connection kept open, so that it does not stop after its grace.
struct OwnedDaemon {
    // Members are built in declaration order: the temporary root exists before the daemon starts,
    // and the registration is read before the owner connects. Destruction runs in reverse: the
    // owner closes, the daemon is killed, then the root is removed.
    explicit OwnedDaemon(std::optional<rlim_t> fileLimit = std::nullopt)
        : d(root.path(), fileLimit), reg(d.registration()), owner(own(reg)) {
        EXPECT_EQ(owner.read().value_or(Response{Response::Error{"<none>"}}), Response{Response::Owned{}});
    }
    kivtest::TempDir root;
    DaemonProcess d;
    runtime::Registration reg;
    Conn owner;
};

Conn subscribe(const runtime::Registration& reg, uint64_t id, const std::string& who, protocol::Role role) {
    auto s = Conn::open(reg);
    s.send({Request::Subscribe{id, 0, who, role, false}});
    return s;
}

}  // namespace

TEST(Daemon, RegistrationTokenAndPing) {
    OwnedDaemon od;  // its registration was read as soon as it appeared, and the socket accepted
    auto& d = od.d;
    const auto& reg = od.reg;

    auto pong = call(reg, {Request::Ping{}});
    EXPECT_EQ(pong, (Response{Response::Pong{reg.instanceId, static_cast<uint32_t>(d.pid()), 7}}));
    EXPECT_EQ(reg.pid, static_cast<uint32_t>(d.pid()));

    // Every request kind, Own and Shutdown included, is refused with a token of 32 '0's.
    const Request wrongTokenRequests[] = {{Request::Ping{}}, {Request::List{}}, {Request::Shutdown{}},
                                          {Request::Own{reg.instanceId, std::nullopt}},
                                          {Request::Subscribe{1, 0, "a", protocol::Role::Observer, false}},
                                          {createShell("true")}};
    for (const auto& r : wrongTokenRequests)
        EXPECT_EQ(errorText(call(reg, r, std::string(32, '0'))), "authentication failed") << r.op();
    // The right token is not enough for PrepareHandoff on a connection that does not own the
    // daemon.
    EXPECT_EQ(errorText(call(reg, {Request::PrepareHandoff{}})), "handoff requires the owner connection");
    EXPECT_EQ(d.waitExit(100ms), -1);  // none of it stopped the daemon
}

TEST(Daemon, UnownedStopsAfterGraceAndSecondDaemonIsRefused) {
    kivtest::TempDir root;
    DaemonProcess d(root.path());
    const auto reg = d.registration();
    // A second daemon on the same root and name must exit with status 1 while the first holds the
    // lock, and the first's service.json stays.
    DaemonProcess second(root.path());
    EXPECT_EQ(second.waitExit(5s), 1);
    EXPECT_NE(second.stderrText().find("error: another vantor-pty process already owns the service lock: "),
              std::string::npos)
        << second.stderrText();
    EXPECT_TRUE(fs::exists(d.dir() / "service.json"));

    // Without an owner the daemon exits with status 0 after more than 3 s but within 8 s, removing
    // its directory and socket.
    const auto start = Clock::now();
    EXPECT_EQ(d.waitExit(8s), 0);
    EXPECT_GT(Clock::now() - start, 3s);
    EXPECT_FALSE(fs::exists(d.dir()));
    EXPECT_FALSE(fs::exists(reg.socket));
}

TEST(Daemon, OwnershipAndHandoff) {
    kivtest::TempDir root;
    DaemonProcess d(root.path());
    const auto reg = d.registration();
    auto first = own(reg);
    EXPECT_EQ(*first.read(), Response{Response::Owned{}});

    // A second Own while the first owner lives is refused and its connection closed.
    auto second = own(reg);
    EXPECT_EQ(errorText(*second.read()), "daemon already has a live owner");
    EXPECT_TRUE(second.atEnd());
    auto mismatch = Conn::open(reg);
    mismatch.send({Request::Own{"0123", std::nullopt}});
    EXPECT_EQ(errorText(*mismatch.read()), "daemon instance_id mismatch");

    // The owner connection refuses other requests such as Ping.
    first.send({Request::Ping{}});
    EXPECT_EQ(errorText(*first.read()), "owner connection only accepts prepare_handoff or shutdown");
    first.send({Request::PrepareHandoff{}});
    auto h1 = first.read();
    first.send({Request::PrepareHandoff{}});
    auto h2 = first.read();
    ASSERT_TRUE(h1 && h2);
    auto* handoff = std::get_if<Response::Handoff>(&h1->value);
    ASSERT_TRUE(handoff) << errorText(*h1);
    // Repeated prepares return equal responses.
    EXPECT_EQ(*h1, *h2);  // the same ticket and expiry while it lives
    const std::string ticket = handoff->ticket;

    // A new owner takes over while the first is still connected; the first is then superseded.
    auto next = own(reg, ticket);
    EXPECT_EQ(*next.read(), Response{Response::Owned{}});
    // Once the ticket is used, the first owner's requests get the superseded error and its
    // connection ends.
    first.send({Request::Shutdown{}});
    EXPECT_EQ(errorText(*first.read()), "owner connection has been superseded");
    EXPECT_TRUE(first.atEnd());
    // A used ticket cannot claim again while its new owner lives.
    auto reuse = own(reg, ticket);
    EXPECT_EQ(errorText(*reuse.read()), "daemon already has a live owner");

    // An owner that leaves after preparing a handoff leaves the daemon running for the ticket.
    next.send({Request::PrepareHandoff{}});
    auto h3 = next.read();
    ASSERT_TRUE(h3 && std::holds_alternative<Response::Handoff>(h3->value));
    const std::string ticket2 = std::get<Response::Handoff>(h3->value).ticket;
    EXPECT_NE(ticket2, ticket);
    // With a handoff prepared, closing the owner leaves the daemon answering 100 ms later, and the
    // new ticket still claims it.
    next.fd.reset();
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(std::holds_alternative<Response::Pong>(call(reg, {Request::Ping{}}).value));
    auto third = own(reg, ticket2);
    EXPECT_EQ(*third.read(), Response{Response::Owned{}});
    third.send({Request::Shutdown{}});
    EXPECT_EQ(*third.read(), Response{Response::Ok{}});
    // Shutdown from the owner ends the daemon with status 0 within 2 s.
    EXPECT_EQ(d.waitExit(2s), 0);
}

TEST(Daemon, StreamsRequestsAndBadFrames) {
    OwnedDaemon od;
    auto& d = od.d;
    const auto& reg = od.reg;
    // "one" and "two" come 0.2 s apart before exit 3, so the output may be split between the
    // replay and stream frames.
    const uint64_t id = createTerminal(reg, "printf one; sleep 0.2; printf two; sleep 0.2; exit 3");
    auto s = subscribe(reg, id, "o", protocol::Role::Observer);
    auto attached = s.read();
    ASSERT_TRUE(attached) << attached.error().what();
    auto* a = std::get_if<Response::Attached>(&attached->value);
    ASSERT_TRUE(a) << errorText(*attached);
    auto replay = protocol::base64Decode(a->replayBase64);
    ASSERT_TRUE(replay);
    std::string output(replay->begin(), replay->end());
    // Each Output frame must start where the previous one ended, beginning at the replay's
    // endOffset. The exit's finalOffset must equal the last end.
    uint64_t offset = a->endOffset;
    std::optional<Response::Exited> exited;
    while (!exited) {
        auto e = s.readEvent();
        ASSERT_TRUE(e) << e.error().what();
        if (auto* o = std::get_if<protocol::StreamEvent::Output>(&e->value)) {
            EXPECT_EQ(o->startOffset, offset);
            offset = o->endOffset;
            output.append(o->data.begin(), o->data.end());
        } else if (auto* x = std::get_if<Response::Exited>(&std::get<Response>(e->value).value)) {
            exited = *x;
        }
    }
    EXPECT_EQ(output, "onetwo");
    EXPECT_EQ(exited->exitCode, 3u);
    EXPECT_EQ(exited->finalOffset, offset);
    EXPECT_TRUE(s.atEnd());

    // Subscribing to an unknown terminal gets no answer; the connection is just closed.
    EXPECT_TRUE(subscribe(reg, 12345, "o", protocol::Role::Observer).atEnd());
    EXPECT_EQ(errorText(call(reg, {Request::Write{id, std::nullopt, "!!!!"}})),
              "invalid input base64: Invalid symbol 33, offset 0.");

    // A frame over the limit: no answer, one line on standard error, and the daemon serves on.
    auto big = Conn::open(reg);
    // Read as a big-endian length, these bytes give 0x00800001, that is 8388609, the count the
    // standard error check below expects.
    const uint8_t header[4] = {0x00, 0x80, 0x00, 0x01};
    ASSERT_EQ(::send(big.fd.get(), header, 4, MSG_NOSIGNAL), 4);
    EXPECT_TRUE(big.atEnd());
    EXPECT_TRUE(std::holds_alternative<Response::Pong>(call(reg, {Request::Ping{}}).value));

    // Client text in a logged error is escaped; the same text in the answer to the client is not.
    const uint64_t cat = createTerminal(reg, "exec cat");
    // The attachment name holds ESC and a newline. The attach succeeds, a second controller is
    // refused with its connection closed, and a Write without the controller attachment is
    // refused.
    auto boss = subscribe(reg, cat, "e\x1b[2Jvil\n", protocol::Role::Controller);
    ASSERT_TRUE(boss.read());
    EXPECT_TRUE(subscribe(reg, cat, "r", protocol::Role::Controller).atEnd());
    EXPECT_EQ(errorText(call(reg, {Request::Write{cat, std::nullopt, "eA=="}})),
              "terminal input requires the active controller attachment");
    // Gives the daemon time to write its log lines before the pipe is read.
    std::this_thread::sleep_for(100ms);
    const std::string err = d.stderrText();
    EXPECT_NE(err.find("vantor-pty request failed: frame claims 8388609 bytes"), std::string::npos) << err;
    EXPECT_NE(err.find("vantor-pty request failed: terminal already has controller e\\x1b[2Jvil\\n\n"),
              std::string::npos)
        << err;
    // No raw ESC byte may appear anywhere in standard error.
    EXPECT_EQ(err.find('\x1b'), std::string::npos);
}

TEST(Daemon, ShutdownEndsStreamsQuicklyEvenWithAChildIgnoringHangUp) {
    {
        OwnedDaemon od;
        auto s = subscribe(od.reg, createTerminal(od.reg, "exec cat"), "o", protocol::Role::Observer);
        ASSERT_TRUE(s.read());
        const auto start = Clock::now();
        EXPECT_EQ(call(od.reg, {Request::Shutdown{}}), Response{Response::Ok{}});
        EXPECT_TRUE(s.atEnd());
        EXPECT_EQ(od.d.waitExit(1s), 0);
        // The stream, the process and the owner connection all end within kQuickShutdown.
        EXPECT_LT(Clock::now() - start, kQuickShutdown);
        EXPECT_TRUE(od.owner.atEnd());
    }
    OwnedDaemon od;
    auto& d2 = od.d;
    auto& owner2 = od.owner;
    // trap '' HUP keeps the ignore across exec, so a hang-up alone does not end sleep; the daemon
    // still has to end the child.
    auto r = call(od.reg, {createShell("trap '' HUP; exec sleep 1000")});
    ASSERT_TRUE(std::holds_alternative<Response::Created>(r.value)) << errorText(r);
    const pid_t child = static_cast<pid_t>(*std::get<Response::Created>(r.value).terminal.pid);
    std::this_thread::sleep_for(100ms);
    const auto start = Clock::now();
    owner2.send({Request::Shutdown{}});
    EXPECT_EQ(d2.waitExit(6s), 0);
    EXPECT_LT(Clock::now() - start, 4s);  // inside the clean-up watchdog's 5 s
    EXPECT_EQ(d2.stderrText().find("cleanup timed out"), std::string::npos);
    // Waits up to 2 s for the child to disappear after the daemon's exit.
    for (auto deadline = Clock::now() + 2s; !processGone(child) && Clock::now() < deadline;)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(processGone(child));
}

TEST(Daemon, KeepsServingAfterRunningOutOfDescriptors) {
    // With 64 descriptors, the 100 idle connections below exhaust them.
    OwnedDaemon od(64);
    auto& d = od.d;
    const auto& reg = od.reg;
    std::vector<Fd> idle;
    for (int i = 0; i < 100; ++i) idle.push_back(connectTo(reg.socket));
    // Gives the accept loop time to hit the limit before the connections close.
    std::this_thread::sleep_for(300ms);
    idle.clear();
    Response pong{Response::Error{"none"}};
    // Retries for up to 5 s, since connecting or reading may fail while descriptors are still
    // being released.
    for (auto deadline = Clock::now() + 5s; Clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
        auto c = Conn::open(reg);
        if (!c.fd) continue;
        c.send({Request::Ping{}});
        if (auto r = c.read()) {
            pong = *r;
            break;
        }
    }
    EXPECT_TRUE(std::holds_alternative<Response::Pong>(pong.value)) << errorText(pong);
    // The daemon must still run and must have logged the failed accept.
    EXPECT_EQ(d.waitExit(10ms), -1) << d.stderrText();
    EXPECT_NE(d.stderrText().find("vantor-pty could not accept a connection: Too many open files"), std::string::npos)
        << d.stderrText();
}
