/*
 * Runs commands in one shared sandbox through the exec op and checks the reply frames, the process
 * environment and the processes left behind. SetUpTestSuite starts a single sandbox, held in the
 * static box, which every test reuses, so a test that rewrites /etc/kiv.env empties it again
 * before it ends. Each exec call dials a new client, sends the request with the sandbox token,
 * sends any standard input followed by a close-stdin frame, and collects every frame up to the
 * exit frame. count and sleepsLeft read /proc to find sandbox processes by their exact command
 * line, so the signal and client-loss tests can prove a whole process group ended.
 */
#include <csignal>
#include <gtest/gtest.h>
#include <sstream>

#include <chrono>
#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "common/fs.h"
#include "tests/harness/client.h"
#include "tests/harness/sandbox.h"

using namespace kivtest;
using namespace std::chrono_literals;
using Clk = std::chrono::steady_clock;

namespace {

// A failed read gives an empty string, so a process that ends between being listed and being read
// simply matches nothing.
std::string slurp(const std::string& path) {
    auto r = kiv::readFile(path);
    return r ? *r : "";
}

class KivdExec : public ::testing::Test {
protected:
    // The KIVD_* variables set the sandbox user, home, root, PATH and env file that the tests
    // check; KIVD_EXTRA exists only to be absent from a command's environment. /srv is made on the
    // host side because the cwd fallback cases expect to land there.
    static void SetUpTestSuite() {
        SandboxOptions opts;
        opts.env = {{"KIVD_UID", "1000"}, {"KIVD_GID", "1000"}, {"KIVD_HOME", "/home/tarvik"}, {"KIVD_ROOT", "/srv"},
                    {"KIVD_PATH", "/p"}, {"KIVD_ENV_FILE", "/etc/kiv.env"}, {"KIVD_EXTRA", "leak?"},
                    {"TERM", "xterm"}};
        auto sb = Sandbox::start(opts);
        ASSERT_TRUE(sb) << sb.error().msg;
        box = sb->release();
        ::mkdir(box->hostPath("/srv").c_str(), 0777);
    }
    static void TearDownTestSuite() {
        if (box) {
            EXPECT_EQ(box->stop(), 0);
        }
        delete box;
        box = nullptr;
    }

    static Client connect() {
        auto fd = box->dial();
        EXPECT_TRUE(fd) << fd.error().msg;
        return Client(std::move(*fd));
    }

    // Runs argv with the given standard input (then end of input) and collects the reply.
    static Reply exec(proto::Request req, const std::string& input = "") {
        // Token and op are overwritten here, so callers only fill argv, cwd, env and root.
        req.token = box->token();
        req.op = "exec";
        Client c = connect();
        EXPECT_TRUE(c.send(req));
        // The close-stdin frame is always sent, so a command that reads standard input, such as
        // cat, sees end of input even when there is none.
        if (!input.empty()) {
            EXPECT_TRUE(c.frame(proto::kKindStdin, input));
        }
        EXPECT_TRUE(c.frame(proto::kKindCloseStdin, ""));
        return c.collect();
    }
    static Reply exec(std::vector<std::string> argv, const std::string& input = "") {
        proto::Request req;
        req.argv = std::move(argv);
        return exec(req, input);
    }

    // Sandbox processes whose command line is exactly these words.
    static int count(const std::vector<std::string>& words) {
        // /proc/<pid>/cmdline ends each argument with a NUL, so {"sleep", "102"} becomes
        // "sleep\0102\0" and only an exact match counts.
        std::string want;
        for (const auto& w : words) want += w + std::string(1, '\0');
        int n = 0;
        for (pid_t p : box->processes()) {
            std::string st = slurp("/proc/" + std::to_string(p) + "/stat");
            // In /proc/<pid>/stat the state letter follows the ")" that closes the command name; a
            // zombie still appears in the listing but has already ended, so it is skipped.
            if (st.find(") Z ") != std::string::npos) continue;
            n += slurp("/proc/" + std::to_string(p) + "/cmdline") == want;
        }
        return n;
    }

    // Waits (up to tries x 5 ms) for every `sleep N` of these to end; the number still running.
    static int sleepsLeft(std::initializer_list<const char*> secs, int tries) {
        auto left = [&] {
            int n = 0;
            for (const char* sec : secs) n += count({"sleep", sec});
            return n;
        };
        // The loop stops early once none are left; for example, 200 tries wait at most about 1 s.
        for (int i = 0; i < tries && left() > 0; ++i) std::this_thread::sleep_for(5ms);
        return left();
    }

    // A single sandbox shared by every test in the suite; TearDownTestSuite deletes it and resets
    // the pointer.
    static inline Sandbox* box = nullptr;
};

}  // namespace

TEST_F(KivdExec, StreamsInputOutputAndExitCode) {
    // The input has no newline, so standard output must be exactly "hello"; waitedMs is 0 because
    // no other command was running.
    auto rep = exec({"sh", "-c", "cat; echo err >&2; exit 3"}, "hello");
    ASSERT_TRUE(rep.exit) << rep.readError << box->log();
    EXPECT_EQ(rep.out, "hello");
    EXPECT_EQ(rep.err, "err\n");
    EXPECT_EQ(rep.exit->code, 3);
    EXPECT_TRUE(rep.exit->signal.empty());
    EXPECT_GT(rep.exit->ms, 0);
    EXPECT_EQ(rep.exit->waitedMs, 0);
    EXPECT_EQ(rep.frames.back().first, proto::kKindExit);
}

// A start failure gives exit code 125 and exactly one error message. A cwd that is missing or is a
// file falls back to /srv, the KIVD_ROOT, while "$SHELL" and an empty program both run /bin/sh.
TEST_F(KivdExec, StartFailuresAndFallbacks) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::string cwd;
        std::string wantOut, wantError;
    } cases[] = {
        {"unknown program", {"nosuchprog", "x"}, "", "", "exec: \"nosuchprog\": executable file not found in $PATH"},
        {"empty argv", {}, "", "", "empty argv"},
        {"NUL in an argument", {"echo", std::string("a\0b", 3)}, "", "", "fork/exec /bin/echo: invalid argument"},
        {"missing cwd", {"pwd"}, "/nonexistent", "/srv\n", ""},
        {"cwd is a file", {"pwd"}, "/etc/passwd", "/srv\n", ""},
        {"cwd", {"pwd"}, "/tmp", "/tmp\n", ""},
        {"$SHELL", {"$SHELL", "-c", "echo $0"}, "", "/bin/sh\n", ""},
        {"empty program", {"", "-c", "echo $0"}, "", "/bin/sh\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        proto::Request req;
        req.argv = c.argv;
        req.cwd = c.cwd;
        auto rep = exec(req);
        ASSERT_TRUE(rep.exit) << rep.readError;
        if (c.wantError.empty()) {
            // gtest builds the streamed message only on failure, and failure here means errors is
            // not empty, so errors[0] exists.
            EXPECT_TRUE(rep.errors.empty()) << rep.errors[0];
            EXPECT_EQ(rep.out, c.wantOut);
            EXPECT_EQ(rep.exit->code, 0);
        } else {
            ASSERT_EQ(rep.errors.size(), 1u);
            EXPECT_EQ(rep.errors[0], c.wantError);
            EXPECT_EQ(rep.exit->code, 125);
        }
    }
}

TEST_F(KivdExec, EnvironmentAndUser) {
    // The env file's values sit below the request's: SHARED ends up "request". PATH is built as
    // KIVD_PATH, then KIVD_PATH_PREFIX, then the request's PATH, and no KIVD_ variable from the
    // sandbox, the file or the request may reach the command.
    writeFile(box->hostPath("/etc/kiv.env"),
              "FROM_FILE=1\nSHARED=file\nKIVD_PATH_PREFIX=/pre\nKIVD_CHOWN_DIRS=/srv\n");
    proto::Request req;
    req.argv = {"sh", "-c", "env; id -u"};
    req.env = {{"PATH", "/x:/bin:/usr/bin"}, {"SHARED", "request"}, {"KIVD_CHOWN_DIRS", "/y"}};
    auto rep = exec(req);
    ASSERT_TRUE(rep.exit) << rep.readError;
    // Matches a whole line, either the first one or one between newlines, so a variable whose
    // value merely starts with the expected text does not pass.
    auto has = [&](const std::string& line) { return rep.out.find("\n" + line + "\n") != std::string::npos || rep.out.starts_with(line + "\n"); };
    EXPECT_TRUE(has("PATH=/p:/pre:/x:/bin:/usr/bin")) << rep.out;
    EXPECT_TRUE(has("FROM_FILE=1"));
    EXPECT_TRUE(has("SHARED=request"));
    EXPECT_TRUE(has("USER=tarvik"));
    EXPECT_TRUE(has("LOGNAME=tarvik"));
    EXPECT_TRUE(has("HOME=/home/tarvik"));
    EXPECT_TRUE(has("TERM=xterm"));
    EXPECT_TRUE(rep.out.ends_with("\n1000\n")) << rep.out;
    EXPECT_EQ(rep.out.find("KIVD_"), std::string::npos) << rep.out;

    // As root the user id becomes 0, yet USER still names the sandbox user.
    req.root = true;
    req.argv = {"sh", "-c", "id -u; echo $USER"};
    rep = exec(req);
    ASSERT_TRUE(rep.exit);
    EXPECT_EQ(rep.out, "0\ntarvik\n");
    // Empties the env file so later tests in this shared sandbox start without these settings.
    writeFile(box->hostPath("/etc/kiv.env"), "");

    // The command itself: the sandbox user's group, no signal blocked, SIGPIPE not ignored, a group of its own.
    req.root = false;
    req.argv = {"cat", "/proc/self/status", "/proc/self/stat"};
    rep = exec(req);
    ASSERT_TRUE(rep.exit) << rep.readError;
    // Returns the value of a "Key:\t" line of /proc/self/status; the 3 skipped beyond the key are
    // the newline, the colon and the tab, e.g. 6 characters for "Pid".
    auto field = [&](const std::string& key) {
        size_t at = rep.out.find("\n" + key + ":\t");
        if (at == std::string::npos) return std::string();
        at += key.size() + 3;
        return rep.out.substr(at, rep.out.find('\n', at) - at);
    };
    EXPECT_TRUE(field("Gid").starts_with("1000\t")) << rep.out;
    EXPECT_EQ(field("SigBlk"), "0000000000000000");
    // SigIgn is a hex bit mask in which bit N-1 stands for signal N, so this masks out the SIGPIPE
    // bit alone.
    EXPECT_EQ(std::stoull(field("SigIgn"), nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u);
    // /proc/self/stat is printed after status; after its last ")" and a space come the state, the
    // parent pid and the process group, and a group id equal to the pid shows the command leads a
    // group of its own.
    std::istringstream stat(rep.out.substr(rep.out.rfind(')') + 2));
    char state;
    long ppid, pgrp;
    stat >> state >> ppid >> pgrp;
    EXPECT_EQ(std::to_string(pgrp), field("Pid"));
}

// A root-owned file made under a KIVD_CHOWN_DIRS folder belongs to the sandbox user by the exit frame.
TEST_F(KivdExec, HandsRootFilesBack) {
    // Only /srv/out is listed, so /srv/elsewhere, made in the same command, must stay owned by
    // root.
    writeFile(box->hostPath("/etc/kiv.env"), "KIVD_CHOWN_DIRS=/srv/out\n");
    proto::Request req;
    req.root = true;
    req.argv = {"sh", "-c", "mkdir -p /srv/out/d && touch /srv/out/d/f /srv/elsewhere"};
    auto rep = exec(req);
    ASSERT_TRUE(rep.exit);
    struct stat st{};
    ASSERT_EQ(lstat(box->hostPath("/srv/out/d/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1000u);
    ASSERT_EQ(lstat(box->hostPath("/srv/elsewhere").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    writeFile(box->hostPath("/etc/kiv.env"), "");
}

// Signal names are matched without regard to case and with or without a SIG prefix. Expected codes
// are 128 plus the signal number: INT is 2 giving 130, TERM 15 giving 143, HUP 1 giving 129.
TEST_F(KivdExec, SignalsReachTheProcessGroup) {
    struct Case {
        const char* signal;
        int code;
        const char* text;
    } cases[] = {
        {"INT", 130, "interrupt"}, {"SIGINT", 130, "interrupt"}, {"int", 130, "interrupt"},
        {"TERM", 143, "terminated"}, {"usr1", 143, "terminated"}, {"hup", 129, "hangup"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signal);
        // A pipeline: two foreground processes in the command's group.
        auto req = execRequest(box->token(), {"sh", "-c", "echo ready; exec sleep 102 | sleep 103"});
        Client cl = connect();
        ASSERT_TRUE(cl.send(req));
        bool sent = false;
        // On the first stdout frame ("ready"), waits up to about 1 s for both sleeps to be running
        // before signalling; the sent flag keeps it to one signal per case.
        auto rep = cl.collect([&](const proto::Frame& f) {
            if (!sent && f.kind == proto::kKindStdout) {
                sent = true;
                for (int i = 0; i < 200 && (count({"sleep", "102"}) < 1 || count({"sleep", "103"}) < 1); ++i)
                    std::this_thread::sleep_for(5ms);
                ASSERT_TRUE(cl.frame(proto::kKindSignal, c.signal));
            }
        });
        ASSERT_TRUE(rep.exit) << rep.readError;
        EXPECT_EQ(rep.exit->code, c.code);
        EXPECT_EQ(rep.exit->signal, c.text);
        // Both pipeline members must be gone, showing the signal reached the whole group and not
        // just the shell.
        EXPECT_EQ(sleepsLeft({"102", "103"}, 200), 0);
    }

    // A background job of a shell with a foreground one: TERM ends them both.
    auto req = execRequest(box->token(), {"sh", "-c", "sleep 104 & sleep 105 & echo ready; wait"});
    Client cl = connect();
    ASSERT_TRUE(cl.send(req));
    auto rep = cl.collect([&](const proto::Frame& f) {
        // Only "ready" is printed, so exactly one TERM is sent.
        if (f.kind == proto::kKindStdout) {
            ASSERT_TRUE(cl.frame(proto::kKindSignal, "TERM"));
        }
    });
    ASSERT_TRUE(rep.exit);
    EXPECT_EQ(rep.exit->code, 143);
    EXPECT_EQ(sleepsLeft({"104", "105"}, 200), 0);
}

TEST_F(KivdExec, ClientLossKillsTheGroup) {
    {
        Client cl = connect();
        auto req = execRequest(box->token(), {"sh", "-c", "sleep 106 & sleep 107; wait"});
        ASSERT_TRUE(cl.send(req));
        // Waits up to about 2 s for the foreground sleep to start before the client is closed.
        for (int i = 0; i < 400 && count({"sleep", "107"}) < 1; ++i) std::this_thread::sleep_for(5ms);
        ASSERT_EQ(count({"sleep", "107"}), 1);
    }  // closed
    // Dropping the connection must end both the background and the foreground sleep within about 2
    // s.
    EXPECT_EQ(sleepsLeft({"106", "107"}, 400), 0);
}

TEST_F(KivdExec, BackgroundHolderDelaysExitOnlyBriefly) {
    auto req = execRequest(box->token(), {"sh", "-c", "sleep 5 & echo hi"});
    Client cl = connect();
    ASSERT_TRUE(cl.send(req));
    Clk::time_point hi{};
    auto rep = cl.collect([&](const proto::Frame& f) {
        // Keeps the time of the last stdout frame; the background sleep holds the output open
        // after the shell has exited.
        if (f.kind == proto::kKindStdout) hi = Clk::now();
    });
    auto gap = Clk::now() - hi;
    ASSERT_TRUE(rep.exit);
    EXPECT_EQ(rep.out, "hi\n");
    EXPECT_EQ(rep.exit->code, 0);
    EXPECT_LT(gap, 1s);  // about 30 ms by design; far below the background sleep's 5 s
    // The background sleep is still running after the exit frame, so it is not killed when the
    // command ends.
    EXPECT_EQ(count({"sleep", "5"}), 1);
}

// A client that reads slowly loses nothing: every byte arrives before the exit frame.
TEST_F(KivdExec, SlowClientGetsEveryByte) {
    // tee writes a copy of the random stream inside the sandbox so the received bytes can be
    // compared with it.
    auto req = execRequest(box->token(), {"sh", "-c", "head -c 8388608 /dev/urandom | tee /tmp/slow.bin"});
    Client cl = connect();
    ASSERT_TRUE(cl.send(req));
    ASSERT_TRUE(cl.frame(proto::kKindCloseStdin, ""));
    std::string wire;
    char b;
    // Reading a byte a millisecond keeps the socket nearly full, so the sandbox's sends must block
    // and resume instead of dropping data.
    for (int i = 0; i < 300; ++i) {  // a byte a millisecond
        ASSERT_EQ(recv(cl.fd(), &b, 1, 0), 1);
        wire += b;
        std::this_thread::sleep_for(1ms);
    }
    char buf[65536];
    for (;;) {
        ssize_t n = recv(cl.fd(), buf, sizeof buf, 0);
        ASSERT_GE(n, 0);
        // End of stream comes when kivd closes the connection after the exit frame.
        if (n == 0) break;
        wire.append(buf, size_t(n));
    }
    std::string out;
    std::optional<proto::ExitInfo> exit;
    // Each frame is a 1-byte kind, a 4-byte big-endian length and the payload; length bytes 00 00
    // 01 00 give 256, so the next frame starts at off + 261.
    for (size_t off = 0; off + 5 <= wire.size();) {
        uint32_t n = uint32_t(uint8_t(wire[off + 1])) << 24 | uint32_t(uint8_t(wire[off + 2])) << 16 |
                     uint32_t(uint8_t(wire[off + 3])) << 8 | uint32_t(uint8_t(wire[off + 4]));
        std::string_view payload(wire.data() + off + 5, n);
        if (wire[off] == proto::kKindStdout) out += payload;
        if (wire[off] == proto::kKindExit) exit = *proto::decodeExitInfo(payload);
        off += 5 + n;
    }
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 0);
    std::string want = slurp(box->hostPath("/tmp/slow.bin"));
    ASSERT_EQ(want.size(), 8388608u);
    EXPECT_TRUE(out == want) << out.size();
}

TEST_F(KivdExec, LargeInputAndUnreadInput) {
    {
        auto req = execRequest(box->token(), {"sh", "-c", "cat > /dev/null"});
        Client cl = connect();
        ASSERT_TRUE(cl.send(req));
        // Feeding from a second thread while this one collects keeps either side from blocking the
        // other; 256 frames of 1 MiB send 256 MiB.
        std::thread feed([&] {
            std::string chunk(1 << 20, 'z');
            for (int i = 0; i < 256; ++i) ASSERT_TRUE(cl.frame(proto::kKindStdin, chunk));
            ASSERT_TRUE(cl.frame(proto::kKindCloseStdin, ""));
        });
        auto rep = cl.collect();
        feed.join();
        ASSERT_TRUE(rep.exit) << rep.readError;
        EXPECT_EQ(rep.exit->code, 0);
    }
    {
        // sleep never reads its input, so 32 frames of 32 KiB (1 MiB) stay unread; the KILL frame
        // behind them must still take effect.
        auto req = execRequest(box->token(), {"sleep", "100"});
        Client cl = connect();
        ASSERT_TRUE(cl.send(req));
        std::thread feed([&] {
            std::string chunk(32 << 10, 'z');
            for (int i = 0; i < 32; ++i) ASSERT_TRUE(cl.frame(proto::kKindStdin, chunk));
            ASSERT_TRUE(cl.frame(proto::kKindSignal, "KILL"));
        });
        auto t0 = Clk::now();
        auto rep = cl.collect();
        feed.join();
        ASSERT_TRUE(rep.exit) << rep.readError;
        // 137 is 128 plus 9, SIGKILL, and the 5 s bound shows the command did not run its full 100
        // s.
        EXPECT_EQ(rep.exit->code, 137);
        EXPECT_EQ(rep.exit->signal, "killed");
        EXPECT_LT(Clk::now() - t0, 5s);
    }
}
