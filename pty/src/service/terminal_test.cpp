/*
 * Exercises terminal creation and the actor's commands through TerminalHandle, plus the PTY reader
 * thread on its own. Gate holds each child script until the test has attached, so no output or
 * exit is missed. Stream gathers the replay and later events of one attachment. call sends a
 * single request command and waits on its oneshot reply. Other tests count file descriptors,
 * threads, child processes and session members to check that creation, failure and shutdown leave
 * nothing behind, and that replies, errors and broadcasts match the actor's rules.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "common/proc.h"
#include "ghostty/vt_terminal.h"
#include "service/terminal.h"
#include "tests/support/temp_dir.h"

using namespace std::chrono_literals;
using namespace vantor;
using namespace vantor::service;

namespace {

// 2 MiB, the history limit given to every spawned terminal. HistoryKeepsLastTwoMebibytes depends
// on this exact value.
constexpr uint64_t kHistory = 2097152;

// Defaults to cwd "/", title "test", group "g" and an 80x24 size. Tests pass cols 0 to make the
// actor fail at start.
protocol::CreateRequest request(std::string program, std::vector<std::string> args,
                                std::map<std::string, std::string> env = {}, uint16_t cols = 80, uint16_t rows = 24) {
    protocol::CreateRequest r;
    r.program = std::move(program);
    r.args = std::move(args);
    r.cwd = "/";
    r.title = "test";
    r.groupId = "g";
    r.env = std::move(env);
    r.cols = cols;
    r.rows = rows;
    return r;
}

protocol::CreateRequest sh(const std::string& script) { return request("sh", {"-c", script}); }

// Holds a script back until the test has subscribed, so no event can slip by before the attach.
struct Gate {
    // The temporary directory gives each gate its own "go" file, so gates in concurrent tests do
    // not release each other.
    kivtest::TempDir tmp{"vantor-pty-gate"};
    std::filesystem::path dir = tmp.path();
    std::string wrap(const std::string& script) const {
        // The script polls every 10 ms until the file exists. The path is quoted in single quotes,
        // so it must not contain one.
        return "while [ ! -e '" + (dir / "go").string() + "' ]; do sleep 0.01; done; " + script;
    }
    void open() const { std::ofstream(dir / "go").put('\n'); }
};

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Sends one request command to the actor and waits for its reply.
template <class T, class Make>
Result<T> call(TerminalHandle& h, Make make) {
    // The send goes through a copy of the handle's sender. A failed send means the actor has
    // ended, and a failed recv means it dropped the reply without answering.
    auto [tx, rx] = sync::oneshot<Result<T>>();
    auto commands = h.commands();
    if (!commands.send(make(std::move(tx)))) return fail("terminal actor stopped");
    auto r = rx.recv();
    if (!r) return fail("terminal actor dropped response");
    return std::move(*r);
}

// A subscription from offset 0: the replayed history plus every later event.
struct Stream {
    AttachReply reply;
    std::vector<TerminalEvent> events;

    // Every attach starts at offset 0, so the reply's replay holds all history kept so far.
    static Stream attach(TerminalHandle& h, const std::string& id, protocol::Role role = protocol::Role::Observer) {
        auto r = call<AttachReply>(h, [&](Reply<AttachReply> reply) {
            return TerminalCommand{TerminalCommand::Attach{id, 0, role, false, std::move(reply)}};
        });
        EXPECT_TRUE(r.has_value()) << r.error().what();
        return Stream{std::move(*r), {}};
    }

    // Collects events until `done` holds for the last one or the channel closes.
    template <class Pred>
    bool waitFor(Pred done, std::chrono::seconds limit = 20s) {
        // The limit covers the whole wait, not each event. Returning false means either a timeout
        // or a closed event channel.
        auto deadline = sync::Clock::now() + limit;
        for (;;) {
            auto e = reply.events.recvUntil(deadline);
            if (!e) return false;
            events.push_back(std::move(*e));
            // Only the newest event is tested, so a predicate that scans all output must read it
            // through output().
            if (done(events.back())) return true;
        }
    }
    // Waits until the output so far (replay included) holds `needle`.
    bool waitOutput(const std::string& needle) {
        // The check runs first because the needle may already be in the replay, and then no
        // further event might ever arrive.
        if (output().find(needle) != std::string::npos) return true;
        return waitFor([&](const TerminalEvent&) { return output().find(needle) != std::string::npos; });
    }
    bool waitExit() {
        return waitFor([](const TerminalEvent& e) { return std::holds_alternative<TerminalEvent::Exited>(e.value); });
    }

    std::string output() const {
        // Replayed bytes come first, followed by the data of every Output event in arrival order.
        std::string out = text(reply.replay.data);
        for (const auto& e : events)
            if (auto* o = std::get_if<TerminalEvent::Output>(&e.value)) out += text(o->data);
        return out;
    }
    template <class E>
    int count() const {
        int n = 0;
        for (const auto& e : events) n += std::holds_alternative<E>(e.value);
        return n;
    }
};

// A failed creation is recorded as a test failure and yields nullptr, which the callers then
// assert on.
std::shared_ptr<TerminalHandle> spawn(protocol::CreateRequest req, uint64_t id = 1) {
    auto h = spawnTerminal(id, std::move(req), kHistory);
    EXPECT_TRUE(h.has_value()) << h.error().what();
    return h.value_or(nullptr);
}

size_t countDir(const char* path) {
    size_t n = 0;
    if (DIR* d = opendir(path)) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// Processes of the session a terminal's child leads, for cleaning up jobs it left behind.
std::vector<pid_t> sessionMembers(pid_t sid) {
    std::vector<pid_t> out;
    DIR* d = opendir("/proc");
    while (dirent* e = readdir(d)) {
        pid_t pid = atoi(e->d_name);
        if (pid <= 0) continue;
        // A process that has vanished yields an empty stat, which the field-count check below
        // skips.
        std::string stat = kiv::readStat(pid).value_or("");
        auto fields = kiv::statFields(stat);
        // A process is kept when field 3 of its parsed stat equals sid. The callers pass the
        // shell's pid here.
        if (fields.size() > 3 && fields[3] == std::to_string(sid)) out.push_back(pid);
    }
    closedir(d);
    return out;
}

}  // namespace

TEST(Terminal, EnvironmentOutputExitThenEndOfFile) {
    Gate gate;
    const std::string script = gate.wrap("printf '%s %s %s' \"$TERM\" \"$COLORTERM\" \"$FOO\"");
    // TERM and COLORTERM from the request must be overridden, while FOO must pass through
    // unchanged.
    auto h = spawn(request("sh", {"-c", script}, {{"TERM", "dumb"}, {"COLORTERM", "no"}, {"FOO", "bar"}}));
    ASSERT_TRUE(h);
    auto info = h->info();
    EXPECT_TRUE(info.lifecycle.isRunning());
    EXPECT_EQ(info.command, (std::vector<std::string>{"sh", "-c", script}));
    EXPECT_EQ(info.title, "test");
    // Both offsets are still 0 because the gate has not yet let the script write anything.
    EXPECT_EQ(info.outputHead, 0u);
    EXPECT_EQ(info.outputTail, 0u);
    EXPECT_TRUE(info.pid.has_value());
    auto s = Stream::attach(*h, "a");
    gate.open();
    ASSERT_TRUE(s.waitExit());
    EXPECT_EQ(s.output(), "xterm-256color truecolor bar");
    auto& exited = std::get<TerminalEvent::Exited>(s.events.back().value);
    EXPECT_EQ(exited.exitCode, 0u);
    // The exit event's final offset equals every byte delivered, replay included.
    EXPECT_EQ(exited.finalOffset, s.output().size());
    EXPECT_EQ(h->info().lifecycle, protocol::TerminalLifecycle::exited(0));
    EXPECT_TRUE(h->shutdown());
    // After shutdown the attachment's event channel must close within 5 s rather than stay open.
    EXPECT_FALSE(s.reply.events.recvUntil(sync::Clock::now() + 5s).has_value());  // the stream closed
}

TEST(Terminal, ReaderSendsChunksOfAtMost8192InOrder) {
    auto pair = openPtyPair(24, 80);
    ASSERT_TRUE(pair);
    ChildCommand cmd("sh");
    cmd.arg("-c");
    cmd.arg("head -c 20000 /dev/zero | tr '\\0' x");
    auto child = spawnChild(pair->slave, cmd);
    ASSERT_TRUE(child);
    auto reader = pair->master.duplicateReader();
    ASSERT_TRUE(reader);
    { PtySlave gone = std::move(pair->slave); }
    auto [tx, rx] = sync::channel<TerminalCommand>(kCommandChannelCapacity);
    // The thread owns the only command sender, so rx.recv() ends after the reader returns.
    std::thread t([tx = std::move(tx), r = std::move(*reader)]() mutable { ptyReaderThread(std::move(tx), std::move(r)); });
    std::string all;
    bool eof = false;
    while (auto c = rx.recv()) {
        if (auto* o = std::get_if<TerminalCommand::Output>(&c->value)) {
            EXPECT_LE(o->data.size(), 8192u);
            all += text(o->data);
        } else {
            eof = std::holds_alternative<TerminalCommand::Eof>(c->value);  // EIO is the end, not a failure
        }
    }
    t.join();
    EXPECT_TRUE(eof);
    // 20000 bytes need at least three reads of 8192, and they must arrive complete and in order.
    EXPECT_EQ(all, std::string(20000, 'x'));
    // Reaps the child so it does not stay a zombie of the test process.
    child->wait();
}

TEST(Terminal, FailedAndSuccessfulCyclesLeaveNothingBehind) {
    auto missing = spawnTerminal(1, request("no-such-program-here", {}), kHistory);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().what(), "failed to spawn no-such-program-here: No such file or directory (os error 2)");

    // The baseline is taken after one failed creation. Fifty further failed and successful cycles
    // must return the counts of descriptors and threads exactly to it.
    const size_t fds = countDir("/proc/self/fd");
    const size_t threads = countDir("/proc/self/task");
    for (int i = 0; i < 50; ++i) {
        ASSERT_FALSE(spawnTerminal(i + 1, request("no-such-program-here", {}), kHistory));
        auto h = spawn(request("cat", {}), i + 1);
        ASSERT_TRUE(h);
        ASSERT_TRUE(h->shutdown());
        EXPECT_TRUE(h->shutdown());  // a second shutdown finds no threads and sends nothing
    }
    EXPECT_EQ(countDir("/proc/self/fd"), fds);
    EXPECT_EQ(countDir("/proc/self/task"), threads);
}

// Children of this process, zombies included.
std::vector<pid_t> ownChildren() { return kiv::childrenOf(getpid()).value_or(std::vector<pid_t>{}); }

TEST(Terminal, ActorStartFailureStopsTheChild) {
    // Starting with no children keeps leftovers from earlier tests from masking a child this test
    // fails to reap.
    ASSERT_TRUE(ownChildren().empty());
    // An emulator of width 0 cannot be made: the actor ends before it reports that it started.
    auto h = spawnTerminal(7, request("sleep", {"30"}, {}, 0, 24), kHistory);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().what(), "terminal actor stopped during initialization");
    EXPECT_TRUE(ownChildren().empty());  // hung up and reaped, not left running
}

TEST(Terminal, TerminalsCreatedAtOnceSeeOnlyTheirOwnSlave) {
    const std::string script =
        "grep -E '^Sig(Ign|Blk)' /proc/self/status; for f in /proc/$$/fd/*; do printf '%s ' $f; readlink $f; done";
    Gate gate;
    auto make = [&](uint64_t id) { return spawnTerminal(id, sh(gate.wrap(script)), kHistory); };
    // Both creations run at the same time, so a slave descriptor from one could leak into the
    // other's child if creation did not keep them apart.
    auto fa = std::async(std::launch::async, make, 1);
    auto fb = std::async(std::launch::async, make, 2);
    auto a = fa.get();
    auto b = fb.get();
    ASSERT_TRUE(a && b);
    std::vector<Stream> streams;
    streams.push_back(Stream::attach(**a, "x"));
    streams.push_back(Stream::attach(**b, "x"));
    gate.open();
    for (auto* h : {&*a, &*b}) {
        // Each handle is matched with its own stream by pointer.
        auto& s = streams[h == &*a ? 0 : 1];
        ASSERT_TRUE(s.waitExit());
        std::string out = s.output();
        SCOPED_TRACE(out);
        EXPECT_NE(out.find("SigIgn:\t0000000000000000"), std::string::npos);
        EXPECT_NE(out.find("SigBlk:\t0000000000000000"), std::string::npos);
        std::set<std::string> targets;
        int fds = 0;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("/proc/", 0) != 0) continue;
            // The terminal ends output lines with "\r\n", so the carriage return is stripped
            // before the target is read.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // A line ending in a space is an entry for which readlink printed nothing, and it is
            // not counted.
            if (line.back() == ' ') continue;
            ++fds;
            targets.insert(line.substr(line.find(' ') + 1));
        }
        // Exactly three descriptors must remain, all pointing to the same /dev/pts/ device: the
        // child's own slave and nothing else.
        EXPECT_EQ(fds, 3);
        EXPECT_EQ(targets.size(), 1u);
        EXPECT_EQ(targets.begin()->rfind("/dev/pts/", 0), 0u);
        (*h)->shutdown();
    }
}

TEST(Terminal, ShutdownIsBoundedWithBackgroundJobHoldingTheSlave) {
    auto h = spawn(request("/bin/sh", {"-i"}, {{"PS1", "$ "}}));
    ASSERT_TRUE(h);
    auto s = Stream::attach(*h, "a");
    auto write = call<void>(*h, [](Reply<void> r) {
        // The shell starts a background sleep that keeps the slave open, then prints the result of
        // an arithmetic expansion.
        return TerminalCommand{TerminalCommand::Write{std::nullopt, bytes("sleep 30 &\necho $((6*7))ready\n"), std::move(r)}};
    });
    ASSERT_TRUE(write) << write.error().what();
    ASSERT_TRUE(s.waitOutput("42ready"));  // not the echo of the typed line
    const pid_t shell = static_cast<pid_t>(*h->info().pid);

    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(h->shutdown());
    auto took = std::chrono::steady_clock::now() - start;
    // Under 2 s is well below kShutdownWait's 3 s.
    EXPECT_LT(took, 2s);  // well inside the bound: the reader was cancelled, not waited out

    auto left = sessionMembers(shell);
    EXPECT_FALSE(left.empty());  // the background sleep survives its shell, as it would anywhere
    // The surviving job is killed here so it does not outlive the test.
    for (pid_t p : left) kill(p, SIGKILL);
}

TEST(Terminal, HistoryKeepsLastTwoMebibytes) {
    Gate gate;
    // 3 MiB is written against a 2 MiB limit, so the first 1 MiB must be dropped.
    auto h = spawn(sh(gate.wrap("head -c 3145728 /dev/zero | tr '\\0' x")));
    ASSERT_TRUE(h);
    auto s = Stream::attach(*h, "a");
    gate.open();
    ASSERT_TRUE(s.waitExit());
    auto info = h->info();
    EXPECT_EQ(info.outputTail, 3145728u);
    // The head is 3145728 − 2097152 = 1048576, the offset of the oldest byte still kept.
    EXPECT_EQ(info.outputHead, 1048576u);
    auto replay = call<ReplaySlice>(*h, [](Reply<ReplaySlice> r) { return TerminalCommand{TerminalCommand::Replay{0, std::move(r)}}; });
    ASSERT_TRUE(replay);
    EXPECT_TRUE(replay->truncated);
    EXPECT_EQ(replay->availableOffset, 1048576u);
    EXPECT_EQ(replay->endOffset, 3145728u);
    EXPECT_EQ(replay->data, Bytes(2097152, 'x'));
    auto beyond = call<ReplaySlice>(*h, [](Reply<ReplaySlice> r) {
        return TerminalCommand{TerminalCommand::Replay{3145729, std::move(r)}};
    });
    // An offset one byte past the tail is rejected rather than answered with empty data.
    EXPECT_EQ(beyond.error().what(), "requested offset 3145729 is beyond tail 3145728");
    h->shutdown();
}

TEST(Terminal, StatusQueryIsAnsweredToTheProgram) {
    Gate gate;
    // The raw, no-echo tty passes the terminal's answer to the program unchanged. head takes
    // exactly 4 bytes of it and od prints them in hex.
    auto h = spawn(sh(gate.wrap("stty raw -echo; printf '\\033[5n'; head -c 4 | od -An -tx1")));
    ASSERT_TRUE(h);
    auto s = Stream::attach(*h, "a");
    gate.open();
    ASSERT_TRUE(s.waitExit());
    // 1b 5b 30 6e is the four-byte status report ESC [ 0 n, which the terminal writes back as the
    // program's input.
    EXPECT_NE(s.output().find("1b 5b 30 6e"), std::string::npos) << s.output();
    h->shutdown();
}

TEST(Terminal, SnapshotOfFreshTerminalAndCheckpointReplay) {
    auto h = spawn(sh("read x"));
    ASSERT_TRUE(h);
    auto snap = call<TerminalSnapshot>(*h, [](Reply<TerminalSnapshot> r) {
        return TerminalCommand{TerminalCommand::Snapshot{std::move(r)}};
    });
    ASSERT_TRUE(snap) << snap.error().what();
    // A fresh terminal has empty text and its cursor at 0,0, and its checkpoint ends by homing the
    // cursor with the 1-based ESC[1;1H.
    EXPECT_EQ(snap->text, "");
    EXPECT_EQ(snap->cursorX, 0);
    EXPECT_EQ(snap->cursorY, 0);
    std::string cp = text(snap->checkpoint);
    EXPECT_EQ(cp.substr(cp.size() - 6), "\x1b[1;1H");
    EXPECT_EQ(snap->info.id, 1u);
    h->shutdown();

    // A checkpoint fed to a second terminal reproduces the first one's screen.
    auto first = spawn(sh("printf 'one\\r\\n\\033[32mtwo\\033[0m\\r\\n  three'; read x"), 2);
    auto s = Stream::attach(*first, "a");
    ASSERT_TRUE(s.waitOutput("three"));
    auto shot = call<TerminalSnapshot>(*first, [](Reply<TerminalSnapshot> r) {
        return TerminalCommand{TerminalCommand::Snapshot{std::move(r)}};
    });
    ASSERT_TRUE(shot);
    EXPECT_EQ(shot->text, "one\ntwo\n  three");
    // The second emulator is given the same 80x24 size and history limit, so the checkpoint has
    // the same grid to redraw.
    auto second = ghostty::VtTerminal::create(80, 24, kHistory);
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->feed(shot->checkpoint));
    // The formatted screen drops the color codes, so it must equal the snapshot's plain text.
    EXPECT_EQ(ghostty::formatTerminalScreen(*second, false).value_or("?"), shot->text);
    EXPECT_EQ(second->getU16(ghostty::kKeyCursorX).value(), shot->cursorX);
    EXPECT_EQ(second->getU16(ghostty::kKeyCursorY).value(), shot->cursorY);
    first->shutdown();
}

TEST(Terminal, TitleChangesAfterTheirOutput) {
    Gate gate;
    // The same title is set twice and then cleared, with pauses between the three changes.
    auto h = spawn(sh(gate.wrap("printf '\\033]2;T\\007'; sleep 0.2; printf '\\033]2;T\\007'; sleep 0.2; printf '\\033]2;\\007'")));
    ASSERT_TRUE(h);
    auto s = Stream::attach(*h, "a");
    gate.open();
    ASSERT_TRUE(s.waitExit());
    std::vector<std::string> titles;
    for (size_t i = 0; i < s.events.size(); ++i) {
        if (auto* t = std::get_if<TerminalEvent::TitleChanged>(&s.events[i].value)) {
            titles.push_back(t->title);
            ASSERT_GT(i, 0u);
            EXPECT_TRUE(std::holds_alternative<TerminalEvent::Output>(s.events[i - 1].value));
        }
    }
    // The repeated "T" yields no second event, and each TitleChanged event follows the Output that
    // carried it.
    EXPECT_EQ(titles, (std::vector<std::string>{"T", ""}));
    EXPECT_EQ(h->info().title, "");
    h->shutdown();
}

TEST(Terminal, ExitCodeReportedOnce) {
    Gate gate;
    auto h = spawn(sh(gate.wrap("exit 3")));
    ASSERT_TRUE(h);
    auto s = Stream::attach(*h, "a");
    gate.open();
    ASSERT_TRUE(s.waitExit());
    EXPECT_EQ(std::get<TerminalEvent::Exited>(s.events.back().value).exitCode, 3u);
    EXPECT_EQ(h->info().lifecycle, protocol::TerminalLifecycle::exited(3));
    // The predicate never holds, so only a one-second timeout or a closed channel ends this wait.
    // Either way, no second Exited may have arrived.
    EXPECT_FALSE(s.waitFor([](const TerminalEvent&) { return false; }, std::chrono::seconds(1)));
    EXPECT_EQ(s.count<TerminalEvent::Exited>(), 1);
    h->shutdown();
}

TEST(Terminal, ResizeAlwaysBroadcastsInputOnlyOnChange) {
    auto h = spawn(request("cat", {}));
    ASSERT_TRUE(h);
    // The Controller role makes "ctl" the attachment allowed to resize and send input.
    auto s = Stream::attach(*h, "ctl", protocol::Role::Controller);
    auto resize = [&](std::optional<std::string> id, uint16_t cols, uint16_t rows) {
        return call<void>(*h, [&](Reply<void> r) {
            return TerminalCommand{TerminalCommand::Resize{id, cols, rows, std::move(r)}};
        });
    };
    // Input carries a size along with its data, so it can resize as well as write.
    auto input = [&](std::string id, uint16_t cols, uint16_t rows, std::string data) {
        return call<void>(*h, [&](Reply<void> r) {
            return TerminalCommand{TerminalCommand::Input{id, bytes(data), cols, rows, std::move(r)}};
        });
    };
    // A resize without an attachment id is rejected.
    EXPECT_EQ(resize(std::nullopt, 80, 24).error().what(), "terminal input requires the active controller attachment");
    ASSERT_TRUE(resize("ctl", 80, 24));  // the same size still resizes and announces it
    ASSERT_TRUE(input("ctl", 80, 24, "abc\n"));
    // cat's output appears twice: once as the terminal's echo of the typed line and once as cat's
    // copy of it.
    ASSERT_TRUE(s.waitOutput("abc\r\nabc\r\n"));
    // Input at the unchanged 80x24 size announced nothing, so the only Resized event is the
    // explicit one.
    EXPECT_EQ(s.count<TerminalEvent::Resized>(), 1);
    auto* resized = [&]() -> TerminalEvent::Resized* {
        for (auto& e : s.events)
            if (auto* r = std::get_if<TerminalEvent::Resized>(&e.value)) return r;
        return nullptr;
    }();
    ASSERT_TRUE(resized);
    EXPECT_EQ(resized->cols, 80);
    std::string cp = text(resized->checkpoint);
    EXPECT_EQ(cp.substr(cp.size() - 6), "\x1b[1;1H");

    // Empty data with a new size still applies the resize and broadcasts it.
    ASSERT_TRUE(input("ctl", 100, 30, ""));
    ASSERT_TRUE(s.waitFor([](const TerminalEvent& e) { return std::holds_alternative<TerminalEvent::Resized>(e.value); }));
    EXPECT_EQ(h->info().cols, 100);
    EXPECT_EQ(h->info().rows, 30);
    EXPECT_EQ(input("nobody", 100, 30, "x").error().what(), "attachment nobody is not subscribed");
    EXPECT_EQ(resize("ctl", 0, 30).error().what(), "terminal dimensions must be positive");

    auto rows = call<TerminalRows>(*h, [](Reply<TerminalRows> r) {
        return TerminalCommand{TerminalCommand::ReadRows{std::nullopt, std::move(r)}};
    });
    ASSERT_TRUE(rows) << rows.error().what();
    // Without a count, ReadRows returns every row of the resized 30-row screen.
    EXPECT_EQ(rows->lines.size(), 30u);
    EXPECT_EQ(rows->lines[0], "abc");
    auto zero = call<TerminalRows>(*h, [](Reply<TerminalRows> r) { return TerminalCommand{TerminalCommand::ReadRows{0, std::move(r)}}; });
    EXPECT_EQ(zero.error().what(), "row count must be positive");
    h->shutdown();
}
