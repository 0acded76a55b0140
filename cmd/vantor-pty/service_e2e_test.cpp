// The command line against a real daemon that the test starts and owns.
#include <filesystem>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "client/service_client.h"
#include "protocol/terminal_types.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace vantor::cli {
namespace {

namespace fs = std::filesystem;
using client::ServiceClient;
using testing::runProgram;
using kivtest::TempDir;

const std::string kProgram = std::string(KIV_BIN_DIR) + "/vantor-pty";

bool processGone(uint32_t pid) { return ::kill(pid_t(pid), 0) != 0 && errno == ESRCH; }

struct OwnedDaemon {
    TempDir tmp;
    fs::path dir = tmp / "t";
    std::optional<ServiceClient> service;

    OwnedDaemon() {
        auto started = client::startOwnedService(dir, kProgram);
        EXPECT_TRUE(started) << started.error().what();
        if (started) service.emplace(std::move(*started));
    }
    std::vector<std::string> withName(std::vector<std::string> args) const {
        args.insert(args.end(), {"--name", "t", "--runtime-dir", tmp.path()});
        return args;
    }
    uint64_t create(const std::string& script, const std::string& title = "sh") {
        auto info = service->createTerminal({"/bin/sh", {"-c", script}, tmp.path(), title, "test", {}, 80, 24});
        EXPECT_TRUE(info) << info.error().what();
        return info ? info->id : 0;
    }
};

TEST(CommandLineWithDaemon, StatusListWatchAndStop) {
    OwnedDaemon d;
    ASSERT_TRUE(d.service);
    const auto& reg = d.service->registration();

    auto empty = runProgram(kProgram, d.withName({"list"}));
    EXPECT_EQ(empty.out, "no terminals; try `new`\n");
    EXPECT_EQ(empty.status, 0);

    const uint64_t quiet = d.create("sleep 30", "sleeper");
    const uint64_t talker = d.create("sleep 0.5; echo watched output; exit 0");
    auto status = runProgram(kProgram, d.withName({"status"}));
    EXPECT_EQ(status.out, "vantor-pty running: pid=" + std::to_string(reg.pid) + " instance=" + reg.instanceId +
                              " terminals=2\n");
    EXPECT_EQ(status.status, 0);

    auto watch = runProgram(kProgram, d.withName({"watch", std::to_string(talker)}));
    EXPECT_EQ(watch.out, "watched output\r\n");
    EXPECT_EQ(watch.err, "\nterminal exited: Some(0)\n");
    EXPECT_EQ(watch.status, 0);
    // Watching it again, after its exit was reported, ends the same way instead of waiting forever.
    auto late = runProgram(kProgram, d.withName({"watch", std::to_string(talker)}));
    EXPECT_EQ(late.out, watch.out);
    EXPECT_EQ(late.err, watch.err);
    EXPECT_EQ(late.status, 0);

    auto terminals = d.service->listTerminals();
    ASSERT_TRUE(terminals);
    std::string expected;
    for (const auto& t : *terminals) {
        expected += std::to_string(t.id) + "  pid=Some(" + std::to_string(*t.pid) + ")  80x24  " +
                    protocol::debugTerminalLifecycle(t.lifecycle) + "  raw=" + std::to_string(t.outputHead) + ".." +
                    std::to_string(t.outputTail) + "  " + t.title + "\n";
    }
    EXPECT_NE(expected.find("  Running  raw=0..0  sleeper\n"), std::string::npos) << expected;
    EXPECT_NE(expected.find("  Exited { exit_code: Some(0) }  raw=0.."), std::string::npos) << expected;
    auto list = runProgram(kProgram, d.withName({"list"}));
    EXPECT_EQ(list.out, expected);

    auto missing = runProgram(kProgram, d.withName({"watch", "+9"}));
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(missing.err.starts_with("error: ")) << missing.err;

    auto stop = runProgram(kProgram, d.withName({"stop"}));
    EXPECT_EQ(stop.out, "stopped vantor-pty pid=" + std::to_string(reg.pid) + " (all terminals exited)\n");
    EXPECT_EQ(stop.status, 0);
    d.service->release();
    EXPECT_TRUE(processGone(reg.pid));
    EXPECT_FALSE(fs::exists(d.dir));
    (void)quiet;

    auto after = runProgram(kProgram, d.withName({"status"}));
    EXPECT_EQ(after.err, "error: vantor-pty registration is unavailable: No such file or directory (os error 2)\n");
    EXPECT_EQ(after.status, 1);
}

TEST(CommandLineWithDaemon, ASecondOwnerOfTheSameFolderFails) {
    OwnedDaemon d;
    ASSERT_TRUE(d.service);
    auto second = client::startOwnedService(d.dir, kProgram);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().what(), "vantor-pty daemon exited before ownership acquisition: exit status: 1");
    EXPECT_TRUE(client::connectVerified(d.dir));
}

TEST(CommandLineWithDaemon, ReleasingTheOwnerReturnsOnceTheDaemonIsGone) {
    OwnedDaemon d;
    ASSERT_TRUE(d.service);
    const uint32_t pid = d.service->registration().pid;
    d.create("sleep 30");
    d.service->release();
    EXPECT_TRUE(processGone(pid));
    EXPECT_FALSE(fs::exists(d.dir));
}

TEST(CommandLineWithDaemon, FixtureGetsItsAnswerFromTheDaemonsEmulator) {
    OwnedDaemon d;
    ASSERT_TRUE(d.service);
    auto info = d.service->createTerminal({kProgram, {"fixture"}, d.tmp.path(), "query-fixture", "test", {}, 100, 30});
    ASSERT_TRUE(info) << info.error().what();
    std::string text;
    for (int i = 0; i < 100 && text.find("FIXTURE_READY") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto snap = d.service->snapshot(info->id);
        ASSERT_TRUE(snap) << snap.error().what();
        text = snap->text;
    }
    EXPECT_NE(text.find("QUERY_FIXTURE pid="), std::string::npos) << text;
    EXPECT_NE(text.find("QUERY_RESPONSE_OK bytes=ESC[0n"), std::string::npos) << text;
    EXPECT_NE(text.find("FIXTURE_READY type anything; Ctrl-D exits"), std::string::npos) << text;
}

}  // namespace
}  // namespace vantor::cli
