// Restart requests: kivsh as a process with a record whose kivd is gone, and the test acting as the
// host application that restarts the sandbox.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "tests/support/kivsh_fixture.h"

namespace kivsh::testing {
namespace {

// A copy of kRestartHint, so any change to that text shows up here.
const std::string hint =
    "restart Tarvik (installs are kept), `tarvik sandbox reset` for a fresh sandbox, or `tarvik sandbox off` to "
    "run this folder on this machine";

class ReviveTest : public KivshTest {
protected:
    int deadPort = closedPort();
    std::string reviveFile = home + "/kives/proj.revive";
    // The exact dial error for the dead record, as it appears in the request file and in the
    // messages.
    std::string refused = "dial tcp 127.0.0.1:" + std::to_string(deadPort) + ": connect: connection refused";

    json deadRecord() {
        json r = record(deadPort);
        r["backend"] = "kivrun";
        r["revive"] = true;
        // Updated 1, so a record the test writes with a larger stamp counts as newer.
        r["updated"] = 1;
        return r;
    }
    // Polls every 20 ms; false once limit passes without the file.
    bool waitForFile(const std::string& path, std::chrono::seconds limit = 10s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!std::filesystem::exists(path)) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
};

TEST_F(ReviveTest, RequestsARestartAndRetriesOnce) {
    StandIn kivd([](StandInConn& c, const proto::Request&) {
        c.frame(proto::kKindStdout, "again\n");
        c.frame(proto::kKindExit, exitFrame(6));
    });
    writeRecord(deadRecord());
    Proc p({kivshPath(), "-c", "x"}, env({"TARVIK_KIV_REVIVE_WAIT_MS=20000"}));
    ASSERT_TRUE(waitForFile(reviveFile));

    struct stat st;
    ASSERT_EQ(stat(reviveFile.c_str(), &st), 0);
    // The request must be 0600 whatever the umask of the child.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string text = readText(reviveFile);
    auto req = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (auto& [k, v] : req.items()) keys.push_back(k);
    // Key order at, error, port, as revive builds them.
    EXPECT_EQ(keys, (std::vector<std::string>{"at", "error", "port"}));
    EXPECT_EQ(req["error"], refused);
    EXPECT_EQ(req["port"], deadPort);
    // The stamp is epoch milliseconds, within a minute of now.
    EXPECT_NEAR(req["at"].get<double>(), double(time(nullptr)) * 1000, 60000);
    EXPECT_NE(text.back(), '\n');
    EXPECT_TRUE(std::filesystem::is_empty(home + "/kives/") == false);
    for (auto& e : std::filesystem::directory_iterator(home + "/kives"))
        EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();

    // The host application: a new instance, a new record, the request consumed.
    json next = record(kivd.port(), "tok2");
    next["backend"] = "kivrun";
    next["revive"] = true;
    next["updated"] = 2;
    writeRecord(next);
    // Removing the request is how the host marks it consumed.
    std::filesystem::remove(reviveFile);

    auto r = p.wait();
    EXPECT_EQ(r.code, 6);
    EXPECT_EQ(r.out, "again\n");
    EXPECT_EQ(r.err, "tarvik sandbox: the sandbox stopped; starting it again...\n");
    auto reqs = kivd.requests();
    // Exactly one retry, carrying the new record's token.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].token, "tok2");
    EXPECT_EQ(reqs[0].argv, (std::vector<std::string>{"/bin/bash", "-c", "x"}));
    auto lines = timingLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["code"], 6);
    EXPECT_GT(lines[0]["total_ms"].get<double>(), lines[0]["connect_ms"].get<double>());
}

// Two kivsh processes fail on the same dead record; inotify counts how many times proj.revive is
// created or moved into kives.
TEST_F(ReviveTest, TwoFailingTogetherMakeOneRequest) {
    StandIn kivd([](StandInConn& c, const proto::Request&) { c.frame(proto::kKindExit, exitFrame(0)); });
    writeRecord(deadRecord());
    int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(in, 0);
    ASSERT_GE(inotify_add_watch(in, (home + "/kives").c_str(), IN_CREATE | IN_MOVED_TO), 0);

    ProcOptions merged;
    merged.mergeErr = true;
    Proc a({kivshPath(), "-c", "x"}, env({"TARVIK_KIV_REVIVE_WAIT_MS=20000"}), merged);
    Proc b({kivshPath(), "-c", "x"}, env({"TARVIK_KIV_REVIVE_WAIT_MS=20000"}), merged);
    // Both print this only after their request step, so every creation has happened by now.
    ASSERT_TRUE(a.waitForOutput("starting it again"));
    ASSERT_TRUE(b.waitForOutput("starting it again"));

    int made = 0;
    alignas(inotify_event) char buf[8192];
    // The watch is non-blocking, so reading stops once no events are left.
    for (ssize_t n; (n = read(in, buf, sizeof buf)) > 0;) {
        for (char* p = buf; p < buf + n;) {
            auto* ev = reinterpret_cast<inotify_event*>(p);
            if (ev->len && std::string(ev->name) == "proj.revive") ++made;
            // Each event is a header followed by len bytes of name.
            p += sizeof(inotify_event) + ev->len;
        }
    }
    close(in);
    // link publishes the file once; the second process finds it and does not write.
    EXPECT_EQ(made, 1);

    writeRecord(record(kivd.port(), "tok2"));
    std::filesystem::remove(reviveFile);
    EXPECT_EQ(a.wait().code, 0);
    EXPECT_EQ(b.wait().code, 0);
    // Both retry against the new record.
    EXPECT_EQ(kivd.connections(), 2);
}

// A ready record that still matches the old instance must not be dialled while the request file
// exists.
TEST_F(ReviveTest, SamePortWaitsForANewInstance) {
    writeRecord(deadRecord());
    Proc p({kivshPath(), "-c", "x"}, env({"TARVIK_KIV_REVIVE_WAIT_MS=20000"}));
    ASSERT_TRUE(waitForFile(reviveFile));
    // Something answers on the old port while the record still describes the old instance.
    StandIn kivd([](StandInConn& c, const proto::Request&) { c.frame(proto::kKindExit, exitFrame(9)); }, "127.0.0.1",
                 deadPort);
    json same = deadRecord();
    same["state"] = "ready";
    writeRecord(same);
    // Four polling periods, enough for kivsh to have seen the ready record and skipped it.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(kivd.connections(), 0);
    // The host application consumed the request: the instance is new.
    std::filesystem::remove(reviveFile);
    auto r = p.wait();
    EXPECT_EQ(r.code, 9) << r.err;
    EXPECT_EQ(kivd.connections(), 1);
}

// Each case starts a fresh kivsh and expects code 125 and this exact standard error. Without
// revive, or with an hour-old request file, there is no "starting it again" line. A 1000 ms wait
// is shown as "1s". In the stale case the old request is left untouched. A failed record's error
// is shown verbatim, or "it could not start" when empty. In the last case the new record is newer
// but its port is closed too, so the retry fails to dial.
TEST_F(ReviveTest, FailureTexts) {
    struct Case {
        std::string name;
        bool revive = true;
        int waitMs = 20000;
        bool staleRequest = false;
        std::optional<json> after;  // the record the host writes once the request is there
        std::string err;
    };
    json failed = deadRecord();
    failed["state"] = "failed";
    failed["error"] = "Restart Tarvik to update it";
    json failedPlain = deadRecord();
    failedPlain["state"] = "failed";
    failedPlain["error"] = "";
    json off = deadRecord();
    off["state"] = "off";
    json stillDead = record(closedPort(), "tok2");
    stillDead["updated"] = 5;
    const std::string again = "tarvik sandbox: the sandbox stopped; starting it again...\n";
    Case cases[] = {
        {"revive off", false, 20000, false, std::nullopt,
         "tarvik sandbox: the sandbox stopped and was not restarted (" + refused + "); " + hint + "\n"},
        {"no restart in time", true, 1000, false, std::nullopt,
         again + "tarvik sandbox: the sandbox stopped and was not restarted (" + refused +
             "; it did not start again in 1s); " + hint + "\n"},
        {"stale request", true, 1000, true, std::nullopt,
         "tarvik sandbox: the sandbox stopped and was not restarted (" + refused +
             "; no answer to the restart request); " + hint + "\n"},
        {"failed with Restart Tarvik", true, 20000, false, failed, again + "tarvik sandbox: Restart Tarvik to update it\n"},
        {"failed", true, 20000, false, failedPlain,
         again + "tarvik sandbox: the sandbox stopped and was not restarted (it could not start); " + hint + "\n"},
        {"off", true, 20000, false, off,
         again + "tarvik sandbox: the sandbox stopped and was not restarted (the sandbox was turned off for this "
                 "session); " + hint + "\n"},
        {"retry fails", true, 20000, false, stillDead,
         again + "tarvik sandbox: the sandbox is not reachable after a restart (dial tcp 127.0.0.1:" +
             std::to_string(stillDead["port"].get<int>()) + ": connect: connection refused); " + hint + "\n"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(reviveFile);
        json rec = deadRecord();
        rec["revive"] = c.revive;
        writeRecord(rec);
        if (c.staleRequest) {
            writeText(reviveFile, "{}");
            // Sets access and change times an hour back, well past the 1 s wait.
            struct timespec old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
            utimensat(AT_FDCWD, reviveFile.c_str(), old, 0);
        }
        Proc p({kivshPath(), "-c", "x"}, env({"TARVIK_KIV_REVIVE_WAIT_MS=" + std::to_string(c.waitMs)}));
        if (c.after) {
            ASSERT_TRUE(waitForFile(reviveFile)) << c.name;
            writeRecord(*c.after);
            // Only a newer record is paired with consuming the request; failed and off records end
            // the wait without it.
            if (c.after->value("updated", 0) > 1) std::filesystem::remove(reviveFile);
        }
        auto r = p.wait();
        EXPECT_EQ(r.code, 125) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        if (c.staleRequest) {
            EXPECT_EQ(readText(reviveFile), "{}") << c.name;
        }
        // A command that never ran remotely leaves no timing log.
        EXPECT_FALSE(std::filesystem::exists(timingLog)) << c.name;
    }
}

}  // namespace
}  // namespace kivsh::testing
