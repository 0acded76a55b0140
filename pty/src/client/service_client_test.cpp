/*
 * Tests the service client against a scripted socket server that returns fixed answers, and
 * against real spawns of programs that exit at once. The tests check error texts, the order of
 * checks, and which requests reach the server. ScriptedServer answers one connection per scripted
 * response on a background thread and records each request it decodes. ClientFixture supplies a
 * temporary runtime folder and writes registrations that point at a socket path inside it.
 */
#include "client/service_client.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <thread>

#include "protocol/frame.h"
#include "runtime/runtime_dir.h"
#include "tests/support/temp_dir.h"

namespace vantor::client {
namespace {

namespace fs = std::filesystem;
using kiv::Fd;
using kivtest::TempDir;

const std::string kInstance = "0123456789abcdef0123456789abcdef";

// Returns an empty Fd when bind or listen fails. snprintf cuts an overlong path to fit sun_path.
Fd bindAt(const fs::path& path, bool listening) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
    if (listening && ::listen(fd.get(), 4) != 0) return {};
    return fd;
}

// A stand-in daemon that answers each of the next requests with the given responses, to show how
// the client treats answers a real daemon never gives.
class ScriptedServer {
public:
    ScriptedServer(const fs::path& socket, std::vector<Response> answers)
        : listener_(bindAt(socket, true)), thread_([this, answers = std::move(answers)] {
              for (const Response& answer : answers) {
                  Fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                  if (!conn) return;
                  auto env = protocol::readEnvelope(conn.get());
                  // A request that fails to decode is not recorded, but the scripted answer is
                  // still sent.
                  if (env) received_.push_back(std::move(env->request));
                  (void)protocol::sendResponse(conn.get(), answer);
              }
          }) {}
    ~ScriptedServer() {
        ::shutdown(listener_.get(), SHUT_RDWR);
        thread_.join();
    }
    // Joining first ensures every scripted exchange has finished before received_ is read. The
    // thread is replaced with an empty one so the destructor's later join still has a joinable
    // thread.
    const std::vector<Request>& received() {
        thread_.join();
        thread_ = std::thread([] {});
        return received_;
    }

private:
    Fd listener_;
    std::vector<Request> received_;
    std::thread thread_;
};

struct ClientFixture {
    TempDir tmp;
    fs::path dir = tmp / "rt";
    fs::path socket = tmp / "s.sock";
    ClientFixture() { fs::create_directory(dir); }
    // Writes instance kInstance, pid 4242 and token "tok" with the given protocol; the default 7
    // is what these tests treat as the client's version.
    void registerDaemon(uint32_t protocol = 7) {
        EXPECT_TRUE(runtime::writeRegistration(dir, {kInstance, 4242, protocol, socket, "tok"}));
    }
};

TEST(ServiceClient, ConnectVerifiedChecksRegistrationThenPong) {
    ClientFixture f;
    f.registerDaemon(6);
    // The fixture created the folder, so it belongs to the test user and the ownership check
    // passes. The protocol check then fails.
    auto mismatch = connectVerified(f.dir);  // nothing listens: the check comes before any connect
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().what(), "vantor-pty protocol mismatch: service=6, client=7");

    f.registerDaemon();
    // A socket that is bound but not listening makes connect fail with "Connection refused". It is
    // unlinked afterwards so ScriptedServer can bind the same path.
    Fd notListening = bindAt(f.socket, false);
    auto refused = connectVerified(f.dir);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().what(),
              "failed to connect to " + f.socket.string() + ": Connection refused (os error 111)");
    notListening.reset();
    ::unlink(f.socket.c_str());

    const Response::Pong good{kInstance, 4242, 7};
    // Six answers cover six connections: wrong instance id, wrong pid, wrong protocol, a non-Pong
    // answer, an Error answer, and finally a good Pong.
    const Response answers[] = {
        {Response::Pong{"ffffffffffffffffffffffffffffffff", 4242, 7}},
        {Response::Pong{kInstance, 4243, 7}},
        {Response::Pong{kInstance, 4242, 6}},
        {Response::Ok{}},
        {Response::Error{"authentication failed"}},
        {good},
    };
    ScriptedServer server(f.socket, {std::begin(answers), std::end(answers)});
    for (int i = 0; i < 4; ++i) {
        auto r = connectVerified(f.dir);
        ASSERT_FALSE(r) << i;
        EXPECT_EQ(r.error().what(), "vantor-pty registration did not match the running service") << i;
    }
    EXPECT_EQ(connectVerified(f.dir).error().what(), "authentication failed");
    auto ok = connectVerified(f.dir);
    ASSERT_TRUE(ok) << ok.error().what();
    EXPECT_FALSE(ok->ownsService());
    // Every verified connection sent only Ping.
    for (const Request& r : server.received()) EXPECT_EQ(r, Request{Request::Ping{}});
}

TEST(ServiceClient, ConnectVerifiedRefusesAFolderOfAnotherUser) {
    ClientFixture f;
    f.registerDaemon();
    // Hands the folder to another uid so the ownership check, which runs before the protocol
    // check, refuses the registration.
    ASSERT_EQ(::chown(f.dir.c_str(), 65534, 65534), 0);
    auto r = connectVerified(f.dir);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(),
              "PTY runtime directory " + f.dir.string() + " is owned by uid 65534, expected " + std::to_string(::geteuid()));
}

TEST(ServiceClient, WrappersSendTheirRequestAndCheckTheAnswer) {
    ClientFixture f;
    // Each answer pairs, in order, with the client call below: write, snapshot, replay, terminate,
    // resize, and snapshot again.
    const Response answers[] = {
        {Response::Ok{}},
        {Response::Snapshot{{}, "text", "!!", 0, 0}},
        {Response::Replay{0, 0, 0, false, "Zh=="}},
        {Response::Pong{}},
        {Response::Error{"unknown terminal 9"}},
        {Response::Snapshot{{}, "screen", "aGk=", 3, 4}},
    };
    ScriptedServer server(f.socket, {std::begin(answers), std::end(answers)});
    // Built straight from a registration, with no ping, so the pid in it is never checked.
    ServiceClient client({kInstance, 1, 7, f.socket, "tok"});
    EXPECT_TRUE(client.write(5, std::nullopt, {}));
    EXPECT_EQ(client.snapshot(5).error().what(), "invalid checkpoint base64: Invalid symbol 33, offset 0.");
    EXPECT_EQ(client.replay(5, 0).error().what(), "invalid replay base64: Invalid last symbol 104, offset 1.");
    EXPECT_EQ(client.terminate(5).error().what(),
              "unexpected vantor-pty response: Pong { instance_id: \"\", pid: 0, protocol: 0 }");
    EXPECT_EQ(client.resize(5, 0, 10).error().what(), "unknown terminal 9");
    auto snap = client.snapshot(7);
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->text, "screen");
    EXPECT_EQ(std::string(snap->checkpoint.begin(), snap->checkpoint.end()), "hi");
    EXPECT_EQ(snap->cursorY, 4);
    const auto& sent = server.received();
    ASSERT_EQ(sent.size(), 6u);
    // Empty data is sent as an empty base64 string.
    EXPECT_EQ(sent[0], (Request{Request::Write{5, std::nullopt, ""}}));
    EXPECT_EQ(sent[4], (Request{Request::Resize{5, std::nullopt, 0, 10}}));
}

TEST(StartOwnedService, RefusesAPathWithoutAName) {
    for (const char* path : {"/", "a/..", "..", "a/."}) {
        // The executable is never run, because the name check fails first.
        auto r = startOwnedService(path, "/nonexistent/program");
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error().what(), std::string("invalid runtime directory ") + path);
    }
    auto r = startOwnedService("/tmp/x/\xff", "/nonexistent/program");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(), "invalid runtime directory /tmp/x/\xEF\xBF\xBD");
}

TEST(StartOwnedService, ReportsADaemonThatEndsBeforeItIsOwned) {
    TempDir tmp;
    // /bin/false exits at once with status 1 and never writes a registration, so the poll loop
    // reports its exit.
    auto r = startOwnedService(tmp / "rt", "/bin/false");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(), "vantor-pty daemon exited before ownership acquisition: exit status: 1");
    auto missing = startOwnedService(tmp / "rt", tmp / "none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().what(), "failed to spawn vantor-pty: No such file or directory (os error 2)");
}

TEST(StartOwnedService, WaitStatusTexts) {
    // Standard Linux wait-status layout: an exit code sits in the second byte, a signal number in
    // the low seven bits, and 0x80 marks a core dump.
    EXPECT_EQ(waitStatusText(1 << 8), "exit status: 1");
    EXPECT_EQ(waitStatusText(9), "signal: 9 (SIGKILL)");
    EXPECT_EQ(waitStatusText(6 | 0x80), "signal: 6 (SIGABRT) (core dumped)");
}

}  // namespace
}  // namespace vantor::client
