/*
 * Tests the registry through its public calls with real programs such as cat, yes, seq, sh and
 * bash. They cover how control passes between attachments and their generations, the order of
 * detach and write on one channel, a refused attach, two subscriptions with the same id,
 * back-pressure from observers and controllers, replay continuity, the order of argument checks
 * and id limits, parallel id reservation, shutdown of whole process groups, foreground tracking,
 * and the scan of a fake /proc tree.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <barrier>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "service/foreground.h"
#include "service/registry.h"
#include "tests/support/temp_dir.h"

using namespace std::chrono_literals;
using namespace vantor;
using namespace vantor::service;
using protocol::Role;

namespace {

// Every request starts in / with a fixed prompt, title and group, at 80 by 24 unless set
// otherwise.
protocol::CreateRequest request(std::string program, std::vector<std::string> args = {}, uint16_t cols = 80,
                                uint16_t rows = 24) {
    protocol::CreateRequest r;
    r.program = std::move(program);
    r.args = std::move(args);
    r.cwd = "/";
    r.title = "t";
    r.groupId = "g";
    r.env = {{"PS1", "$ "}};
    r.cols = cols;
    r.rows = rows;
    return r;
}

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

uint64_t create(TerminalRegistry& reg, protocol::CreateRequest req) {
    auto info = reg.createTerminal(std::move(req));
    EXPECT_TRUE(info) << info.error().what();
    // 0 stands for a failed creation, because no terminal is ever given id 0.
    return info ? info->id : 0;
}

AttachmentGuard attach(TerminalRegistry& reg, uint64_t id, const std::string& who, Role role, bool takeover = false,
                       uint64_t offset = 0) {
    auto g = reg.attach(id, offset, who, role, takeover);
    EXPECT_TRUE(g) << g.error().what();
    return std::move(*g);
}

// The next ControllerChanged on the stream, skipping output and other events.
std::optional<TerminalEvent::ControllerChanged> nextChange(AttachmentGuard& g) {
    // The ten-second deadline turns a missing event into a failure instead of a hang.
    const auto deadline = sync::Clock::now() + 10s;
    for (;;) {
        auto e = g.events().recvUntil(deadline);
        if (!e) return std::nullopt;
        if (auto* c = std::get_if<TerminalEvent::ControllerChanged>(&e->value)) return *c;
    }
}

bool processGone(pid_t pid) {
    // A zombie still has a stat file, so a process counts as gone only once its exit has been
    // collected.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    return !stat;
}

// Living members: an orphan killed with its group may wait as a zombie for the system's reaper.
std::vector<pid_t> groupMembers(pid_t pgid) {
    std::vector<pid_t> out;
    for (const auto& p : scanProcProcesses()) {
        std::ifstream stat("/proc/" + std::to_string(p.pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        // The state letter follows the last ") ", because the name in parentheses may itself
        // contain one.
        const bool zombie = line.size() > line.rfind(") ") + 2 && line[line.rfind(") ") + 2] == 'Z';
        if (p.pgrp == pgid && !zombie) out.push_back(p.pid);
    }
    return out;
}

std::string foregroundOf(TerminalRegistry& reg, uint64_t id) {
    auto list = reg.listTerminals();
    EXPECT_TRUE(list) << list.error().what();
    for (const auto& t : *list)
        if (t.id == id) return t.foregroundProcess.value_or("<none>");
    return "<missing>";
}

// Lists until the terminal's foreground program is `name`.
bool waitForeground(TerminalRegistry& reg, uint64_t id, const std::string& name) {
    // Polls every 20 ms for at most ten seconds.
    for (auto deadline = sync::Clock::now() + 10s; sync::Clock::now() < deadline; std::this_thread::sleep_for(20ms))
        if (foregroundOf(reg, id) == name) return true;
    return false;
}

}  // namespace

TEST(Registry, ControllerTakeoverHandbackAndRelease) {
    TerminalRegistry reg;
    const uint64_t id = create(reg, request("cat"));
    auto watcher = attach(reg, id, "W", Role::Observer);
    std::optional<AttachmentGuard> a(attach(reg, id, "A", Role::Controller));
    // The generation after A becomes controller; each later change in control adds 1 to it.
    const uint64_t g = a->generation();
    // A's first event announces A itself as controller.
    ASSERT_EQ(nextChange(*a)->attachmentId, "A");

    // Without takeover, a second controller is refused and A keeps control.
    auto refused = reg.attach(id, 0, "B", Role::Controller, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().what(), "terminal already has controller A");
    EXPECT_TRUE(reg.write(id, "A", bytes("x")));  // A still controls

    // Takeover raises the generation by one, and both streams report B.
    std::optional<AttachmentGuard> b(attach(reg, id, "B", Role::Controller, true));
    EXPECT_EQ(b->generation(), g + 1);
    for (auto* s : {&*a, &*b}) {
        auto c = nextChange(*s);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->attachmentId, "B");
        EXPECT_EQ(c->generation, g + 1);
    }
    EXPECT_EQ(reg.write(id, "A", bytes("x")).error().what(), "attachment A is not the terminal controller");

    b.reset();  // control goes back to the previous controller
    auto back = nextChange(*a);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->attachmentId, "A");
    // A gets control back as a new change, with generation g + 2.
    EXPECT_EQ(back->generation, g + 2);

    // While any controller is attached, a write without an attachment is refused.
    EXPECT_EQ(reg.write(id, std::nullopt, bytes("x")).error().what(),
              "terminal input requires the active controller attachment");
    a.reset();
    // The observer saw every change, in order.
    for (const char* seen : {"A", "B", "A"}) EXPECT_EQ(nextChange(watcher)->attachmentId, seen);
    auto next = nextChange(watcher);  // no former controller is left: the observer is promoted
    ASSERT_TRUE(next);
    // The promotion of the observer is the fourth change, g + 3.
    EXPECT_EQ(next->generation, g + 3);
    EXPECT_EQ(next->attachmentId, "W");
}

TEST(Registry, LastControllerLeavingFreesWritesWithoutAttachment) {
    TerminalRegistry reg;
    const uint64_t id = create(reg, request("cat"));
    {
        auto a = attach(reg, id, "A", Role::Controller);
        // While A controls, a write without an attachment is refused.
        EXPECT_FALSE(reg.write(id, std::nullopt, bytes("x")));
    }
    // The Detach is sent as the guard goes; the write after it queues behind it on the same channel.
    EXPECT_TRUE(reg.write(id, std::nullopt, bytes("x")));
}

// A refused offset used to leave the refused attachment as controller: writes without an
// attachment then failed for good, and no stream existed that could detach it.
TEST(Registry, AttachBeyondTailChangesNoController) {
    TerminalRegistry reg;
    const uint64_t id = create(reg, request("cat"));
    // The offset lies far past anything cat has written, so the attach is refused with a message
    // that begins with that offset.
    auto r = reg.attach(id, 1000000000, "X", Role::Controller, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what().rfind("requested offset 1000000000 is beyond tail ", 0), 0u);
    // No controller is left behind, so a write without an attachment succeeds.
    EXPECT_TRUE(reg.write(id, std::nullopt, bytes("hi\n")));
    auto ok = attach(reg, id, "Y", Role::Controller);
    // Y's attach is the first change in control, so its generation is 1.
    EXPECT_EQ(ok.generation(), 1u);  // the refused attach did not count as a change
}

// A Detach from an older stream used to remove a newer subscription that reused its id.
TEST(Registry, OldStreamEndingKeepsTheNewerSubscriptionOfItsId) {
    TerminalRegistry reg;
    const uint64_t id = create(reg, request("cat"));
    // Both subscriptions share the id A; the older guard's Detach carries the older serial.
    std::optional<AttachmentGuard> older(attach(reg, id, "A", Role::Controller));
    auto newer = attach(reg, id, "A", Role::Controller);
    older.reset();
    ASSERT_TRUE(reg.write(id, "A", bytes("still here\n"))) << "the newer stream lost control";
    std::string seen;
    // cat echoes the write, so the text must arrive on the newer stream.
    for (auto deadline = sync::Clock::now() + 10s; seen.find("still here") == std::string::npos;) {
        auto e = newer.events().recvUntil(deadline);
        ASSERT_TRUE(e) << "the newer stream was closed";
        if (auto* o = std::get_if<TerminalEvent::Output>(&e->value)) seen.append(o->data.begin(), o->data.end());
    }
}

TEST(Registry, UndrainedObserverIsDroppedUndrainedControllerStallsOutput) {
    TerminalRegistry reg;
    // yes writes without end, so the queues fill on their own.
    const uint64_t id = create(reg, request("yes"));
    {
        auto slow = attach(reg, id, "slow", Role::Observer);
        // Spins until the observer's queue holds kSubscriptionCapacity events.
        for (auto deadline = sync::Clock::now() + 20s; slow.events().queued() < kSubscriptionCapacity;)
            ASSERT_LT(sync::Clock::now(), deadline);
        // Its queue is full; the next output removes it and the program runs on.
        std::this_thread::sleep_for(200ms);
        size_t drained = 0;
        while (slow.events().tryRecv()) ++drained;
        EXPECT_EQ(drained, kSubscriptionCapacity);
        // After exactly the capacity, the stream reports Disconnected, because the actor has
        // dropped this subscriber.
        EXPECT_EQ(slow.events().tryRecv().error(), sync::RecvError::Disconnected);
        auto handle = reg.get(id);
        ASSERT_TRUE(handle);
        const uint64_t tail = (*handle)->info().outputTail;
        std::this_thread::sleep_for(100ms);
        // The output tail keeps growing, so the program was not held up by the slow observer.
        EXPECT_GT((*handle)->info().outputTail, tail);
    }
    auto boss = attach(reg, id, "boss", Role::Controller);
    auto handle = *reg.get(id);
    // The controller's queue is filled the same way, but a full controller queue makes the actor
    // wait instead.
    for (auto deadline = sync::Clock::now() + 20s; boss.events().queued() < kSubscriptionCapacity;)
        ASSERT_LT(sync::Clock::now(), deadline);
    std::this_thread::sleep_for(100ms);  // the batch after the full queue may still store its tail
    const uint64_t held = handle->info().outputTail;
    std::this_thread::sleep_for(200ms);
    // The tail stays where it was for 200 ms, so output has stopped.
    EXPECT_EQ(handle->info().outputTail, held);
    // Draining 100 events makes room, and the tail must move again.
    for (int i = 0; i < 100; ++i) boss.events().tryRecv();
    for (auto deadline = sync::Clock::now() + 10s; handle->info().outputTail == held;) ASSERT_LT(sync::Clock::now(), deadline);
}

TEST(Registry, AttachDuringOutputReplaysAndStreamsEveryByte) {
    TerminalRegistry reg;
    // seq prints 200000 lines, enough to still be running when the attach comes in.
    const uint64_t id = create(reg, request("seq", {"1", "200000"}));
    std::this_thread::sleep_for(20ms);  // let some output become history first
    auto s = attach(reg, id, "c", Role::Controller);
    // The replay covers history up to endOffset; each later Output must start exactly where the
    // last one ended, so no byte is lost or repeated.
    std::string got(s.replay().data.begin(), s.replay().data.end());
    uint64_t offset = s.replay().endOffset;
    for (;;) {
        auto e = s.events().recvUntil(sync::Clock::now() + 20s);
        ASSERT_TRUE(e);
        if (auto* o = std::get_if<TerminalEvent::Output>(&e->value)) {
            ASSERT_EQ(o->startOffset, offset);
            offset = o->endOffset;
            got.append(o->data.begin(), o->data.end());
        }
        if (std::holds_alternative<TerminalEvent::Exited>(e->value)) break;
    }
    std::string want;
    // The terminal turns each newline into \r\n, so the expected text is "1\r\n2\r\n" and so on.
    for (int i = 1; i <= 200000; ++i) want += std::to_string(i) + "\r\n";
    EXPECT_EQ(got.size(), want.size());
    // Sizes and hashes are compared instead of the strings themselves, so a mismatch does not
    // print megabytes.
    EXPECT_EQ(std::hash<std::string>{}(got), std::hash<std::string>{}(want));
}

TEST(Registry, IdsChecksAndLimits) {
    TerminalRegistry reg;
    std::set<uint64_t> ids;
    for (int i = 0; i < 200; ++i) {
        const uint64_t id = create(reg, request("cat"));
        // Every id is nonzero, below 2^53 and, as the set size shows, unique.
        EXPECT_NE(id, 0u);
        EXPECT_LT(id, 1ull << 53);
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 200u);
    auto list = reg.listTerminals();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 200u);
    EXPECT_TRUE(std::is_sorted(list->begin(), list->end(), [](auto& a, auto& b) { return a.id < b.id; }));
    const uint64_t id = *ids.begin();

    const Bytes big(kMaxInputBytes + 1, 'x');
    struct Case {
        const char* what;
        Result<void> result;
        std::string error;
    };
    auto nullCreate = [&](protocol::CreateRequest r) -> Result<void> {
        auto c = reg.createTerminal(std::move(r));
        if (!c) return std::unexpected(c.error());
        return {};
    };
    // Each case fails on the first check its arguments break. Id 7 is never drawn in practice, so
    // it stands for an unknown terminal.
    Case cases[] = {
        {"zero size before the program", nullCreate(request("  ", {}, 0, 24)), "terminal dimensions must be positive"},
        {"blank program", nullCreate(request(" \t\xc2\xa0\xe3\x80\x80 ")), "terminal program cannot be empty"},
        {"oversized write", reg.write(id, std::nullopt, big), "input exceeds 1048576 byte limit"},
        {"oversized write, unknown id", reg.write(7, std::nullopt, big), "input exceeds 1048576 byte limit"},
        {"size before data", reg.input(id, "a", 80, 0, big), "terminal dimensions must be positive"},
        {"data before lookup", reg.input(7, "a", 80, 24, big), "input exceeds 1048576 byte limit"},
        {"unknown id", reg.resize(7, std::nullopt, 80, 24), "terminal 7 not found"},
        {"control of unknown id", reg.control(7, "a", 80, 24), "terminal 7 not found"},
        {"input needs a subscription", reg.input(id, "a", 80, 24, bytes("x")), "attachment a is not subscribed"},
    };
    for (auto& c : cases) {
        ASSERT_FALSE(c.result) << c.what;
        EXPECT_EQ(c.result.error().what(), c.error) << c.what;
    }
    // Exactly kMaxInputBytes is accepted.
    EXPECT_TRUE(reg.write(id, std::nullopt, Bytes(kMaxInputBytes, 'y')));

    ASSERT_TRUE(reg.terminate(id));
    // Once terminated, the id is not found by any call, including a second terminate.
    EXPECT_EQ(reg.snapshot(id).error().what(), "terminal " + std::to_string(id) + " not found");
    EXPECT_EQ(reg.terminate(id).error().what(), "terminal " + std::to_string(id) + " not found");
    reg.shutdownAll();
    EXPECT_TRUE(reg.listTerminals()->empty());
}

// Two creations that drew the same id used to both spawn and meet at the insert, where the second
// replaced the first and left it running out of reach.
TEST(Registry, CreationsDrawingTheSameIdGetDifferentTerminals) {
    std::barrier both(2);
    std::atomic<int> draws{0};
    // The first two draws meet at the barrier and both return 42, so both creations try to reserve
    // 42 at once. The one that loses draws again and gets 43.
    TerminalRegistry reg(kHistoryLimit, [&]() -> uint64_t {
        if (draws.fetch_add(1) < 2) {
            both.arrive_and_wait();
            return 42;
        }
        return 43;
    });
    uint64_t a = 0, b = 0;
    std::thread ta([&] { a = create(reg, request("cat")); });
    std::thread tb([&] { b = create(reg, request("cat")); });
    ta.join();
    tb.join();
    EXPECT_EQ(std::set<uint64_t>({a, b}), std::set<uint64_t>({42, 43}));
    EXPECT_EQ(reg.listTerminals()->size(), 2u);
}

TEST(Registry, ShutdownAllLeavesNoChildAliveEvenOneIgnoringHangUp) {
    std::vector<pid_t> children;
    auto start = sync::Clock::now();
    {
        TerminalRegistry reg;
        // Eighteen cat terminals; each pid comes from the info that createTerminal returns.
        for (int i = 0; i < 18; ++i) children.push_back(static_cast<pid_t>(*reg.createTerminal(request("cat"))->pid));
        // One that ignores SIGHUP itself, and one whose shell waits on a grandchild that ignores it.
        children.push_back(static_cast<pid_t>(
            *reg.createTerminal(request("sh", {"-c", "trap '' HUP; exec sleep 1000"}))->pid));
        children.push_back(static_cast<pid_t>(
            *reg.createTerminal(request("sh", {"-c", "trap '' HUP; sleep 1000; echo"}))->pid));
        std::this_thread::sleep_for(200ms);  // let the shells set their traps
        start = sync::Clock::now();
        reg.shutdownAll();
        // The stops run in parallel and end within four seconds, even for the two children that
        // ignore SIGHUP.
        EXPECT_LT(sync::Clock::now() - start, 4s);
        EXPECT_TRUE(reg.listTerminals()->empty());
    }
    // A spawned child leads its own session, so its pid is also its group id, and no living member
    // of that group may be left.
    for (pid_t p : children) {
        EXPECT_TRUE(processGone(p)) << p;
        auto left = groupMembers(p);
        for (pid_t q : left) {
            std::ifstream st("/proc/" + std::to_string(q) + "/stat");
            std::string line;
            std::getline(st, line);
            ADD_FAILURE() << "group " << p << " still has " << line;
        }
        // Any leftovers are killed so that they do not outlive the test.
        for (pid_t q : left) kill(q, SIGKILL);
    }
}

TEST(Registry, ForegroundFollowsTheShellsJobs) {
    TerminalRegistry reg;
    // An interactive bash without startup files, so the prompt and the job control are
    // predictable.
    const uint64_t id = create(reg, request("bash", {"--norc", "--noprofile", "-i"}));
    auto s = attach(reg, id, "o", Role::Observer);
    ASSERT_TRUE(waitForeground(reg, id, "bash"));
    ASSERT_TRUE(reg.write(id, std::nullopt, bytes("sleep 5\n")));
    ASSERT_TRUE(waitForeground(reg, id, "sleep"));
    EXPECT_EQ(foregroundOf(reg, id), "sleep");  // a second list with no change sends nothing
    // Ctrl-C through the terminal interrupts the foreground sleep, and bash takes the terminal
    // back.
    ASSERT_TRUE(reg.write(id, std::nullopt, bytes("\x03")));
    ASSERT_TRUE(waitForeground(reg, id, "bash"));

    std::vector<std::optional<std::string>> changes;
    while (auto e = s.events().tryRecv())
        if (auto* f = std::get_if<TerminalEvent::ForegroundProcessChanged>(&e->value)) changes.push_back(f->process);
    // A list made just as sleep ends may find its group empty before bash takes the terminal back.
    std::erase(changes, std::nullopt);
    // Each foreground program is reported once, in order.
    EXPECT_EQ(changes, (std::vector<std::optional<std::string>>{"bash", "sleep", "bash"}));

    // A pipeline of two programs: both children of the shell, so the greater pid wins.
    kivtest::TempDir tmp("vantor-pty-fg");
    const std::filesystem::path dir = tmp.path();
    // The two symlinks give the two sides of the pipe different command names.
    std::filesystem::create_symlink("/bin/sleep", dir / "sleepa");
    std::filesystem::create_symlink("/bin/sleep", dir / "sleepb");
    ASSERT_TRUE(reg.write(id, std::nullopt, bytes(dir.string() + "/sleepa 3 | " + dir.string() + "/sleepb 3\n")));
    // The shell forks both sides before either has run its program, so wait until both have.
    pid_t shell = 0;
    auto terminals = reg.listTerminals();
    ASSERT_TRUE(terminals);
    for (const auto& t : *terminals)
        if (t.id == id) shell = static_cast<pid_t>(t.pid.value_or(0));
    std::string fg;
    pid_t pa = 0, pb = 0;
    for (auto deadline = sync::Clock::now() + 10s; sync::Clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
        pa = pb = 0;
        for (const auto& p : scanProcProcesses()) {
            if (p.ppid != shell) continue;
            if (p.comm == "sleepa") pa = p.pid;
            if (p.comm == "sleepb") pb = p.pid;
        }
        fg = foregroundOf(reg, id);
        // Stops once both sides run and the foreground names the one with the greater pid.
        if (pa && pb && fg == (pa > pb ? "sleepa" : "sleepb")) break;
    }
    ASSERT_TRUE(pa && pb);
    EXPECT_EQ(fg, pa > pb ? "sleepa" : "sleepb");
    // Terminate, then kill any pipeline member that might survive.
    reg.terminate(id);
    kill(pa, SIGKILL);
    kill(pb, SIGKILL);
}

TEST(Foreground, ScanOfAFakeProcTree) {
    kivtest::TempDir tmp("vantor-pty-proc");
    const std::filesystem::path root = tmp.path();
    const std::filesystem::path tty = "/dev/pts/99";
    // Builds one fake process folder: a stat line of pid, name in parentheses, state, parent and
    // group; a comm file; and, if onTty, descriptor 1 linked to the fake terminal.
    auto add = [&](const std::string& pid, const std::string& stat, const std::string& comm, bool onTty) {
        std::filesystem::create_directories(root / pid / "fd");
        std::ofstream(root / pid / "stat") << stat;
        std::ofstream(root / pid / "comm") << comm;
        if (onTty) std::filesystem::create_symlink(tty, root / pid / "fd" / "1");
    };
    //      1 init -> 10 shell (group 10) -> 20 "a) b" and 21 "worker" (group 20) -> 30 deeper (group 20)
    add("1", "1 (init) S 0 1 1", "init\n", false);
    add("10", "10 (sh) S 1 10 10", "sh\n", true);
    add("20", "20 (a) b) S 10 20 10", "a) b\n", true);
    add("21", "21 (worker) S 10 20 10", "worker\n", true);
    add("30", "30 (deeper) S 21 20 10", "  deeper \n", true);
    add("31", "31 (redirected) S 30 20 10", "redirected\n", false);
    // Entry 40's comm bytes are rejected by the scan, so it is missing from the names below.
    add("40", "40 (bad) S 10 40 10", "\xff\xfe\n", true);
    // A folder named self is skipped, while +41 is read as pid 41.
    add("self", "1 (x) S 0 1 1", "x\n", false);
    add("+41", "41 (plus) S 10 41 10", "plus\n", true);

    auto list = scanProcProcesses(root);
    std::set<std::string> names;
    for (const auto& p : list) names.insert(p.comm);
    // Names are trimmed, as "  deeper " shows, and "a) b" keeps its inner parenthesis.
    EXPECT_EQ(names, (std::set<std::string>{"init", "sh", "a) b", "worker", "deeper", "redirected", "plus"}));
    for (const auto& p : list) {
        if (p.comm == "a) b") {
            // The parent and group are parsed after the last ") ", not the first one.
            EXPECT_EQ(std::make_pair(p.ppid, p.pgrp), std::make_pair(10, 20));
        }
    }

    struct Case {
        pid_t group;
        std::optional<std::filesystem::path> tty;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {10, tty, "sh"},
        {20, tty, "deeper"},      // the deepest member holding the terminal; 31 is deeper but redirected
        {20, std::nullopt, "redirected"},
        {41, tty, "plus"},
        {77, tty, std::nullopt},  // nobody in that group
    };
    for (const auto& c : cases) EXPECT_EQ(foregroundProcess(c.group, c.tty, root), c.want) << c.group;

    // Equal depth: the greater pid wins. Both 20 and 21 are at depth 3 once 30 and 31 are gone.
    std::filesystem::remove_all(root / "30");
    std::filesystem::remove_all(root / "31");
    EXPECT_EQ(foregroundProcess(20, tty, root), "worker");
    // A cycle of parents ends the chain instead of looping.
    EXPECT_EQ(collectAncestorPids({{5, 6}, {6, 5}}, ProcessEntry{5, 6, 5, "x"}), 2u);
    // An empty table leaves only the entry itself, a chain of length 1.
    EXPECT_EQ(collectAncestorPids({}, ProcessEntry{5, 6, 5, "x"}), 1u);
}
