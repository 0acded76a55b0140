// kivsh as a process against a scripted stand-in kivd: the request it sends, the relay of streams,
// exit codes and the failures a real kivd won't produce.
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <thread>

#include "tests/support/kivsh_fixture.h"
#include "proto/exitinfo.h"
#include "proto/frame.h"

namespace kivsh::testing {
namespace {

// Checks the exec request kivsh sends and how frames come back. Stdout and stderr frames go to the
// matching stream, a data frame is dropped, and the exit frame's code becomes kivsh's exit code.
TEST_F(KivshTest, RequestAndStreams) {
    StandIn kivd([](StandInConn& c, const proto::Request&) {
        c.frame(proto::kKindStdout, "hi\n");
        c.frame(proto::kKindStderr, "err\n");
        c.frame(proto::kKindData, "ignored");
        c.frame(proto::kKindStdout, "more\n");
        c.frame(proto::kKindExit, exitFrame(3));
    });
    writeRecord(record(kivd.port()));
    std::filesystem::create_directories(dir.path() + "/src");
    ProcOptions opt;
    opt.cwd = dir.path() + "/src";
    // The record is written again with root set to the test folder, so the working folder src maps
    // to /work/src in the request.
    auto rec = record(kivd.port());
    rec["root"] = dir.path();
    writeRecord(rec);
    // -lc splits into the login flag and the command, and a and b follow as further arguments.
    // TERM is in the fixed list and FOO is named by TARVIK_KIV_PASS_ENV, while SECRET and BAR are
    // not sent.
    auto r = run({kivshPath(), "-lc", "the command", "a", "b"},
                 env({"TERM=xterm", "SECRET=x", "FOO=1", "BAR=2", "TARVIK_KIV_PASS_ENV=FOO"}), "", opt);
    EXPECT_EQ(r.code, 3) << r.err;
    // The data frame's text appears in neither stream.
    EXPECT_EQ(r.out, "hi\nmore\n");
    EXPECT_EQ(r.err, "err\n");
    auto reqs = kivd.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].op, "exec");
    EXPECT_EQ(reqs[0].token, "tok");
    EXPECT_EQ(reqs[0].argv, (std::vector<std::string>{"/bin/bash", "-l", "-c", "the command", "a", "b"}));
    EXPECT_EQ(reqs[0].cwd, "/work/src");
    EXPECT_EQ(reqs[0].env, (std::map<std::string, std::string>{{"TERM", "xterm"}, {"FOO", "1"}}));
    auto lines = timingLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["code"], 3);
    EXPECT_EQ(lines[0]["daemon_ms"], 1.5);
    EXPECT_GT(lines[0]["total_ms"].get<double>(), 0);
    EXPECT_TRUE(lines[0].contains("first_byte_ms"));
    // A remote run that didn't wait logs neither a fallback nor a waited_ms field.
    EXPECT_FALSE(lines[0].contains("fallback"));
    EXPECT_FALSE(lines[0].contains("waited_ms"));
    // The timing log is readable and writable by its owner only.
    EXPECT_EQ(std::filesystem::status(timingLog).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(KivshTest, OrderOfInterleavedStreams) {
    StandIn kivd([](StandInConn& c, const proto::Request&) {
        // One burst, so the frames reach kivsh together and stdout sits in its buffer.
        std::string burst;
        // Each frame is built by hand as a kind byte, four length bytes (three zeros and the
        // payload size, here 2) and the payload. Even i goes to stdout and odd i to stderr.
        for (int i = 0; i < 6; ++i) {
            std::string p = std::to_string(i) + "\n";
            uint8_t kind = i % 2 ? proto::kKindStderr : proto::kKindStdout;
            burst += char(kind);
            burst += std::string{0, 0, 0, char(p.size())};
            burst += p;
        }
        (void)proto::writeFull(c.fd, burst);
        c.frame(proto::kKindExit, exitFrame(0));
    });
    writeRecord(record(kivd.port()));
    ProcOptions opt;
    // mergeErr sends both streams into one pipe, so the expected text checks that kivsh keeps the
    // arrival order across the two streams.
    opt.mergeErr = true;
    auto r = run({kivshPath(), "-c", "x"}, env(), "", opt);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "0\n1\n2\n3\n4\n5\n");
}

TEST_F(KivshTest, LargeOutputArrivesWhole) {
    std::string big;
    // About 3 MiB of numbered lines is sent in 32 KiB frames, so any lost or reordered chunk shows
    // in the comparison.
    for (int i = 0; big.size() < 3 * 1024 * 1024; ++i) big += "line " + std::to_string(i) + "\n";
    StandIn kivd([&](StandInConn& c, const proto::Request&) {
        for (size_t i = 0; i < big.size(); i += 32 * 1024) c.frame(proto::kKindStdout, big.substr(i, 32 * 1024));
        c.frame(proto::kKindExit, exitFrame(0));
    });
    writeRecord(record(kivd.port()));
    auto r = run({kivshPath(), "-c", "x"}, env());
    EXPECT_EQ(r.code, 0);
    // Comparing with == keeps a failure from printing megabytes, and only the sizes are shown.
    EXPECT_TRUE(r.out == big) << r.out.size() << " bytes of " << big.size();
}

TEST_F(KivshTest, StdinIsCarried) {
    StandIn kivd([](StandInConn& c, const proto::Request&) {
        uint8_t kind;
        std::string payload, got;
        // The scripted server reads client frames until close-stdin. Its reply of byte count and
        // first three bytes shows that stdin arrived whole and was closed at the end of input.
        while (c.next(kind, payload)) {
            if (kind == proto::kKindStdin) got += payload;
            if (kind == proto::kKindCloseStdin) break;
        }
        c.frame(proto::kKindStdout, "got " + std::to_string(got.size()) + " " + got.substr(0, 3));
        c.frame(proto::kKindExit, exitFrame(0));
    });
    writeRecord(record(kivd.port()));
    std::string input = "abc" + std::string(100000, 'z');
    auto r = run({kivshPath(), "-c", "cat"}, env(), input);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "got 100003 abc");
}

TEST_F(KivshTest, SignalsAreRelayed) {
    StandIn kivd([](StandInConn& c, const proto::Request&) {
        c.frame(proto::kKindStdout, "ready\n");
        uint8_t kind;
        std::string payload, names;
        while (c.next(kind, payload)) {
            if (kind != proto::kKindSignal) continue;
            names += payload + " ";
            if (payload == "TERM") break;
            c.frame(proto::kKindStdout, "sig " + payload + "\n");
        }
        c.frame(proto::kKindStdout, names + "\n");
        c.frame(proto::kKindExit, exitFrame(130));
    });
    writeRecord(record(kivd.port()));
    Proc p({kivshPath(), "-c", "sleep 100"}, env());
    // Signals are sent only after ready arrives, when kivsh is connected and relaying.
    ASSERT_TRUE(p.waitForOutput("ready\n"));
    std::string seen = "ready\n";
    // INT, HUP and QUIT must each be echoed back before the next is sent, which fixes the order of
    // the names.
    for (auto [sig, name] : {std::pair{SIGINT, "INT"}, {SIGHUP, "HUP"}, {SIGQUIT, "QUIT"}}) {
        kill(p.pid(), sig);
        seen += std::string("sig ") + name + "\n";
        ASSERT_TRUE(p.waitForOutput(seen)) << name;
    }
    // TERM ends the server's loop. The server then sends every name it saw and exit code 130,
    // which kivsh returns.
    kill(p.pid(), SIGTERM);
    auto r = p.wait();
    EXPECT_EQ(r.code, 130);
    EXPECT_EQ(r.out, seen + "INT HUP QUIT TERM \n");
}

// What a real kivd doesn't do: each case ends kivsh with 125 and says why.
TEST_F(KivshTest, BrokenServers) {
    // backend adds a backend to the record, and timed says whether a timing line is expected.
    struct Case {
        std::string name;
        StandIn::Script script;
        std::string out, err;
        bool backend = false;
        bool timed = true;
    } cases[] = {
        {"closes after one frame",
         [](StandInConn& c, const proto::Request&) { c.frame(proto::kKindStdout, "partial"); }, "partial",
         "tarvik sandbox: the connection to the sandbox was lost\n"},
        {"garbled exit frame", [](StandInConn& c, const proto::Request&) { c.frame(proto::kKindExit, "{nope"); },
         "", "tarvik sandbox: the sandbox sent an unreadable exit status \"{nope\"\n"},
        {"exit frame without code",
         [](StandInConn& c, const proto::Request&) { c.frame(proto::kKindExit, R"({"ms":1})"); }, "",
         "tarvik sandbox: the sandbox sent an exit status without a code \"{\\\"ms\\\":1}\"\n"},
        {"exit code out of range",
         [](StandInConn& c, const proto::Request&) { c.frame(proto::kKindExit, R"({"code":256,"ms":1})"); }, "",
         "tarvik sandbox: the sandbox sent an exit code outside 0-255: 256\n"},
        {"error frame",
         [](StandInConn& c, const proto::Request&) {
             c.frame(proto::kKindStdout, "so far");
             c.frame(proto::kKindError, "unauthorized");
             c.frame(proto::kKindExit, exitFrame(125));
         },
         "so far", "tarvik sandbox: unauthorized\n"},
        {"frame too large",
         [](StandInConn& c, const proto::Request&) {
             // Per the case name, the raw bytes after this frame form a frame too large to accept.
             // kivsh relays a and then reports the connection lost.
             c.frame(proto::kKindStdout, "a");
             (void)proto::writeFull(c.fd, std::string("o\x00\x10\x00\x01", 5));
         },
         "a", "tarvik sandbox: the connection to the sandbox was lost\n"},
        {"closes before any frame", [](StandInConn&, const proto::Request&) {}, "",
         "tarvik sandbox: the connection to the sandbox broke during the command (EOF); restart Tarvik (installs "
         "are kept), `tarvik sandbox reset` for a fresh sandbox, or `tarvik sandbox off` to run this folder on "
         "this machine\n",
         false, false},
        {"closes before any frame, backend", [](StandInConn&, const proto::Request&) {}, "",
         "tarvik sandbox: the connection to the sandbox failed (EOF); restart Tarvik (installs are kept), "
         "`tarvik sandbox reset` for a fresh sandbox, or `tarvik sandbox off` to run this folder on this machine\n",
         true, false},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(timingLog);
        StandIn kivd(c.script);
        auto rec = record(kivd.port());
        // With a backend, a connection closed before any frame is not a dial failure, so it is
        // reported with the restart hint and without revive. Without a backend, it is reported as
        // broken during the command.
        if (c.backend) rec["backend"] = "kivrun";
        writeRecord(rec);
        auto r = run({kivshPath(), "-c", "x"}, env());
        EXPECT_EQ(r.code, 125) << c.name;
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        // The two closes-before-any-frame cases return before logTiming, so no log file appears
        // for them.
        if (c.timed) {
            auto lines = timingLines();
            ASSERT_EQ(lines.size(), 1u) << c.name;
            EXPECT_EQ(lines[0]["code"], 125) << c.name;
        } else {
            EXPECT_FALSE(std::filesystem::exists(timingLog)) << c.name;
        }
    }
}

TEST_F(KivshTest, TextThatIsNotUTF8IsRefused) {
    StandIn kivd([](StandInConn& c, const proto::Request&) { c.frame(proto::kKindExit, exitFrame(0)); });
    writeRecord(record(kivd.port()));
    struct Case {
        std::vector<std::string> args, env;
        std::string err;
    } cases[] = {
        {{"-c", "echo \xff"}, {}, "an argument is not valid UTF-8: \"echo \\xff\""},
        {{"-c", "echo", "ok", "\xc3"}, {}, "an argument is not valid UTF-8: \"\\xc3\""},
        {{"-c", "echo"}, {"TERM=x\xfe"}, "the value of \"TERM\" is not valid UTF-8"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {kivshPath()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // Bad bytes in an argument or a forwarded value are refused before any connection, and the
        // message quotes the text.
        auto r = run(argv, env(c.env));
        EXPECT_EQ(r.code, 125);
        EXPECT_EQ(r.err, "tarvik sandbox: the command can't be sent to the sandbox: " + c.err + "\n");
    }
    // A working folder with such a name inside the project.
    std::string odd = dir.path() + "/\xff";
    // The folder name holds a byte that the test expects to be refused as invalid UTF-8 in the
    // mapped working folder.
    std::filesystem::create_directories(odd);
    ProcOptions opt;
    opt.cwd = odd;
    auto r = run({kivshPath(), "-c", "pwd"}, env(), "", opt);
    EXPECT_EQ(r.code, 125);
    EXPECT_NE(r.err.find("the working folder is not valid UTF-8"), std::string::npos) << r.err;
    // No case ever dialled the scripted server.
    EXPECT_EQ(kivd.connections(), 0);
}

TEST_F(KivshTest, DialsIPv6InBrackets) {
    std::unique_ptr<StandIn> kivd;
    try {
        // The server listens on ::1, and its constructor throws when the host has no IPv6
        // loopback.
        kivd = std::make_unique<StandIn>(
            [](StandInConn& c, const proto::Request&) { c.frame(proto::kKindExit, exitFrame(4)); }, "::1");
    } catch (const std::exception&) {
        GTEST_SKIP() << "no IPv6 loopback";
    }
    auto rec = record(kivd->port());
    // The record's host is a bare IPv6 address. The test passes only if kivsh dials it and relays
    // exit code 4.
    rec["host"] = "::1";
    writeRecord(rec);
    auto r = run({kivshPath(), "-c", "x"}, env());
    EXPECT_EQ(r.code, 4) << r.err;
}

TEST_F(KivshTest, WaitFailures) {
    struct Case {
        std::string record;  // empty: none
        std::string err;
    } cases[] = {
        {"", "tarvik sandbox: no sandbox record for this project (open " + home +
                 "/kives/proj.json: no such file or directory)\n"},
        {R"({"state":"starting"})", "tarvik sandbox: the sandbox did not start in time; run `tarvik sandbox status`\n"},
        {R"({"state":"failed","error":"Restart Tarvik to finish the update"})",
         "tarvik sandbox: Restart Tarvik to finish the update\n"},
        {R"({"state":"failed"})",
         "tarvik sandbox: the sandbox is not available (it could not start); run `tarvik sandbox status`\n"},
    };
    for (const Case& c : cases) {
        // Each case starts without a record file.
        std::filesystem::remove(home + "/kives/proj.json");
        if (!c.record.empty()) writeText(home + "/kives/proj.json", c.record);
        // A wait of 0 ms ends the wait at the first look, so each state gives its message at once.
        // No case reaches the remote step, so no timing log is written.
        auto r = run({kivshPath(), "-c", "true"}, env({"TARVIK_KIV_WAIT_MS=0"}));
        EXPECT_EQ(r.code, 125);
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(std::filesystem::exists(timingLog));
    }
}

TEST_F(KivshTest, WaitsForTheRecordAndSaysSo) {
    StandIn kivd([](StandInConn& c, const proto::Request&) { c.frame(proto::kKindExit, exitFrame(0)); });
    writeText(home + "/kives/proj.json", R"({"state":"pulling"})");
    Proc p({kivshPath(), "-c", "true"}, env());
    // The sleeps give kivsh time to see each state. Pulling and starting each print one waiting
    // line, and the full record then lets the command run.
    std::this_thread::sleep_for(2s);
    writeText(home + "/kives/proj.json", R"({"state":"starting"})");
    std::this_thread::sleep_for(500ms);
    writeRecord(record(kivd.port()));
    auto r = p.wait();
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err,
              "tarvik: waiting for the sandbox image to download (once)...\ntarvik: waiting for the sandbox to start...\n");
}

// Without a usable home folder kivsh must not read records relative to the working folder.
TEST_F(KivshTest, UnknownHomeFolder) {
    // Running as another uid needs root. That uid has no password entry, and the environment below
    // has no HOME.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run as a user without a password entry";
    // A world-readable copy, since the build may lie in a private folder.
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    std::string bin = dir.path() + "/kivsh";
    std::filesystem::copy_file(kivshPath(), bin);
    std::filesystem::permissions(bin, std::filesystem::perms(0755));
    std::string cwd = dir.path() + "/cwd";
    // A record is planted under the working folder, where a relative home would lead. The expected
    // error shows that it was not read.
    writeText(cwd + "/.tarvik/kiv/kives/proj.json", record(1).dump());
    // 0777 lets the unprivileged uid enter and use the folder.
    std::filesystem::permissions(cwd, std::filesystem::perms(0777));
    ProcOptions opt;
    opt.cwd = cwd;
    opt.uid = 54329;  // no password entry
    // Without HOME or TARVIK_KIV_HOME, kivHome falls back to the password database and finds
    // nothing there.
    auto r = run({bin, "-c", "true"}, {"PATH=/usr/bin:/bin", "TARVIK_KIV_KEY=proj", "TARVIK_KIV_WAIT_MS=0"}, "", opt);
    EXPECT_EQ(r.code, 125);
    EXPECT_EQ(r.err, "tarvik sandbox: the home folder is unknown; set HOME or TARVIK_KIV_HOME\n");
}

}  // namespace
}  // namespace kivsh::testing
