#include "cmd/kivd/exec.h"

#include <gtest/gtest.h>

#include <future>
#include <sys/socket.h>
#include <thread>

#include "cmd/kivd/gate.h"
#include "common/fs.h"
#include "proto/exitinfo.h"
#include "proto/frame.h"

using namespace std::chrono_literals;

namespace {

// runExec of a harmless host program on one end of a socket pair; the exit information from the other.
proto::ExitInfo execTrue(int64_t waitMs) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    kiv::Fd server(sv[0]), client(sv[1]);
    kivd::Config cfg;
    cfg.root = "/";
    cfg.shell = "/bin/sh";
    proto::Request req;
    req.argv = {"/bin/true"};
    req.wait = waitMs;
    std::thread serve([&] {
        kivd::Conn c(server.get());
        kivd::runExec(c, kivd::Steady::now(), cfg, req);
    });
    proto::Reader r(client.get());
    std::vector<char> buf(1024);
    proto::ExitInfo info;
    for (;;) {
        auto f = proto::readFrame(r, buf);
        if (!f) break;
        if (f->kind == proto::kKindExit) info = *proto::decodeExitInfo(f->payload);
    }
    client.reset();
    serve.join();
    return info;
}

}  // namespace

TEST(RunExec, WaitsAtTheGateAndReportsIt) {
    auto free = execTrue(0);
    EXPECT_EQ(free.code, 0);
    EXPECT_EQ(free.waitedMs, 0);  // left out when the gate was open

    ASSERT_TRUE(kivd::gate.begin(1s));
    auto ender = std::async(std::launch::async, [] {
        std::this_thread::sleep_for(200ms);
        kivd::gate.end();
    });
    auto held = execTrue(10000);
    ender.get();
    EXPECT_EQ(held.code, 0);
    EXPECT_GE(held.waitedMs, 150);
    EXPECT_LT(held.waitedMs, 5000);

    ASSERT_TRUE(kivd::gate.begin(1s));
    auto timedOut = execTrue(100);  // the snapshot stays: the command runs after its own limit
    kivd::gate.end();
    EXPECT_GE(timedOut.waitedMs, 100);
    EXPECT_EQ(kivd::gate.runningNow(), 0);
}
