/*
 * Unit tests for the record layer: path mapping, JSON decoding, key checks, kiv home lookup,
 * millisecond settings and the readiness wait. The wait tests drive waitReady with FakeClock,
 * whose sleep advances a virtual time and fires scripted record rewrites. Minutes of waiting
 * therefore run instantly, and the waiting lines can be checked exactly. TempDir and ScopedEnv
 * point TARVIK_KIV_HOME at a fresh folder for each test that touches files.
 */
#include "cmd/kivsh/record.h"

#include <gtest/gtest.h>
#include <filesystem>
#include <sys/stat.h>

#include "cmd/kivsh/settings.h"
#include "tests/support/kivsh_util.h"

namespace kivsh {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;
using testing::writeText;

// The rows cover the root itself, a subfolder, a sibling sharing a name prefix (/home/u/pq), an
// outside folder, an empty cwd, trailing slashes on either root, a croot equal to root, and an
// empty root.
TEST(MapPath, Table) {
    struct Case {
        std::string root, croot, cwd, want;
    } cases[] = {
        {"/home/u/p", "/work", "/home/u/p", "/work"},
        {"/home/u/p", "/work", "/home/u/p/src", "/work/src"},
        {"/home/u/p", "/work", "/home/u/pq", "/home/u/pq"},
        {"/home/u/p", "/work", "/tmp", "/tmp"},
        {"/home/u/p", "/work", "", "/work"},
        {"/home/u/p/", "/work/", "/home/u/p/src", "/work/src"},
        {"/home/u/p/", "/work", "/home/u/p/src/x", "/work/src/x"},
        {"/home/u/p", "/home/u/p", "/home/u/p/src", "/home/u/p/src"},
        // No project root: nothing moves under croot.
        {"", "/work", "/home/u/p", "/home/u/p"},
        {"", "/work", "", "/work"},
    };
    for (const Case& c : cases) {
        Record r;
        r.root = c.root;
        r.cRoot = c.croot;
        EXPECT_EQ(mapPath(c.cwd, r), c.want) << c.root << " " << c.croot << " " << c.cwd;
    }
}

// Every known key appears with its expected JSON type, plus an unknown nested key, future, which
// must be ignored.
TEST(DecodeRecord, KeysAndTypes) {
    auto r = decodeRecord(R"({"v":1,"key":"k","root":"/h","croot":"/w","container":"c","backend":"b",)"
                          R"("runtime":"podman","runtime_args":["--remote"],"host":"::1","port":4242,"token":"t",)"
                          R"("state":"ready","error":"","uid":1000,"gid":1001,"home":"/home/u","shell":"/bin/zsh",)"
                          R"("path_prefix":"/opt/x/bin","env_file":"/e","revive":true,"updated":77,"future":{"a":1}})");
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_EQ(r->runtime, "podman");
    EXPECT_EQ(r->runtimeArgs, std::vector<std::string>{"--remote"});
    EXPECT_EQ(r->host, "::1");
    EXPECT_EQ(r->port, 4242);
    EXPECT_EQ(r->uid, 1000);
    EXPECT_EQ(r->gid, 1001);
    EXPECT_EQ(r->shell(), "/bin/zsh");
    EXPECT_EQ(r->pathPre, "/opt/x/bin");
    EXPECT_TRUE(r->revive);
    EXPECT_EQ(r->updated, 77);

    // Null and missing keys keep their defaults: port stays 0 and shell() falls back to /bin/bash.
    auto empty = decodeRecord(R"({"state":"ready","port":null})");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->shell(), "/bin/bash");
    EXPECT_EQ(empty->port, 0);

    // Each rejected input breaks one rule: a string or a fraction for an integer, a number for a
    // boolean, a non-string list item, a top-level array, trailing text, empty input, and a uid of
    // 2^64-1 above the int64 range.
    for (const char* bad : {R"({"port":"80"})", R"({"port":1.5})", R"({"revive":1})", R"({"runtime_args":[1]})",
                            R"([1])", R"({"state":"ready"} x)", "", R"({"uid":18446744073709551615})"}) {
        EXPECT_FALSE(decodeRecord(bad)) << bad;
    }
}

TEST(ReadRecord, KeyCharactersAndFiles) {
    TempDir home;
    ScopedEnv env{{"TARVIK_KIV_HOME", home.path()}};
    // The second file sits one folder above kives, where the key ../secret would lead if the
    // character check let it through.
    writeText(home.path() + "/kives/ab-9.json", R"({"state":"ready","port":1})");
    writeText(home.path() + "/secret.json", R"({"state":"ready","port":2})");
    auto ok = readRecord("ab-9");
    ASSERT_TRUE(ok) << ok.error().msg;
    EXPECT_EQ(ok->port, 1);
    // Uppercase, a space, a slash, a dot and the empty key all fail with the same message before
    // any file is opened.
    for (const char* key : {"../secret", "AB", "a b", "a/b", "a.b", ""}) {
        auto r = readRecord(key);
        ASSERT_FALSE(r) << key;
        EXPECT_EQ(r.error().msg, "bad kiv key") << key;
    }
    auto missing = readRecord("nope");
    ASSERT_FALSE(missing);
    // A valid key without a file surfaces readFile's open error text unchanged.
    EXPECT_EQ(missing.error().msg, "open " + home.path() + "/kives/nope.json: no such file or directory");
}

// TARVIK_KIV_HOME wins over HOME. Otherwise HOME gets /.tarvik/kiv appended, and its trailing
// slash is not doubled.
TEST(KivHome, Sources) {
    {
        ScopedEnv env{{"TARVIK_KIV_HOME", "/x/kiv"}, {"HOME", "/h"}};
        EXPECT_EQ(*kivHome(), "/x/kiv");
    }
    {
        ScopedEnv env{{"TARVIK_KIV_HOME", std::nullopt}, {"HOME", "/h/"}};
        EXPECT_EQ(*kivHome(), "/h/.tarvik/kiv");
    }
    // Without HOME (or with a relative one) the password database names the home folder, never
    // the working folder.
    for (std::optional<std::string> h : {std::optional<std::string>(), std::optional<std::string>("rel")}) {
        ScopedEnv env{{"TARVIK_KIV_HOME", std::nullopt}, {"HOME", h}};
        auto r = kivHome();
        ASSERT_TRUE(r) << r.error().msg;
        EXPECT_EQ(r->front(), '/');
        EXPECT_TRUE(r->ends_with("/.tarvik/kiv")) << *r;
    }
}

// Only a plain non-negative decimal that fits is taken, with a leading + allowed. Unset, empty,
// negative, non-numeric, trailing junk and overflowing values all fall back to the 5 ms default.
TEST(MillisSetting, Values) {
    struct Case {
        std::optional<std::string> v;
        long long want;
    } cases[] = {{std::nullopt, 5}, {"", 5}, {"0", 0}, {"250", 250}, {"+7", 7}, {"-1", 5}, {"abc", 5},
                 {"12x", 5}, {"99999999999999999999999", 5}};
    for (const Case& c : cases) {
        ScopedEnv env{{"TARVIK_KIV_TEST_MS", c.v}};
        EXPECT_EQ(millisSetting("TARVIK_KIV_TEST_MS", 5ms).count(), c.want) << c.v.value_or("<unset>");
    }
}

// A fake clock that advances on every sleep and runs a script of record changes at set times.
struct FakeClock {
    // The clock starts at an arbitrary nonzero time point; only differences from start matter to
    // the tests.
    std::chrono::steady_clock::time_point t = std::chrono::steady_clock::time_point(1000h);
    std::chrono::steady_clock::time_point start = t;
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> script;
    std::vector<std::string> said;
    WaitHooks hooks() {
        WaitHooks h;
        h.now = [this] { return t; };
        h.sleep = [this](std::chrono::milliseconds d) {
            t += d;
            // Each scripted action fires once, on the first sleep that brings elapsed time up to
            // its offset, and is then cleared so it never repeats.
            for (auto& [at, f] : script) {
                if (f && t - start >= at) {
                    f();
                    f = nullptr;
                }
            }
        };
        h.say = [this](const std::string& s) { said.push_back(s); };
        return h;
    }
};

// Builds a minimal record. The error text is inserted without JSON escaping, so callers pass only
// plain text.
std::string stateRecord(const std::string& state, const std::string& error = "") {
    return R"({"state":")" + state + R"(","error":")" + error + R"(","port":9})";
}

TEST(WaitReady, States) {
    TempDir home;
    ScopedEnv env{{"TARVIK_KIV_HOME", home.path()}};
    std::string path = home.path() + "/kives/k.json";
    struct Case {
        std::string record;  // empty: no file
        std::string err;     // empty: success
        bool off;
    } cases[] = {
        {stateRecord("ready"), "", false},
        {stateRecord("off"), "", true},
        {stateRecord("failed"), "the sandbox is not available (it could not start); run `tarvik sandbox status`", false},
        {stateRecord("failed", "disk full"), "the sandbox is not available (disk full); run `tarvik sandbox status`",
         false},
        {stateRecord("failed", "Restart Tarvik to update"), "Restart Tarvik to update", false},
        {stateRecord("starting"), "the sandbox did not start in time; run `tarvik sandbox status`", false},
        {"", "no sandbox record for this project (open " + path + ": no such file or directory)", false},
    };
    for (const Case& c : cases) {
        // Each case starts with no file; a case with an empty record leaves it absent, to test the
        // missing-record error. A record that stays starting times out after the 2 s wait.
        std::filesystem::remove(path);
        if (!c.record.empty()) writeText(path, c.record);
        FakeClock clock;
        auto r = waitReady("k", 2s, clock.hooks());
        if (c.err.empty()) {
            ASSERT_TRUE(r) << r.error().msg;
            EXPECT_EQ(r->has_value(), !c.off);
        } else {
            ASSERT_FALSE(r) << c.record;
            EXPECT_EQ(r.error().msg, c.err);
        }
    }
}

// With real hooks and a zero wait, a starting record must fail on the first poll rather than
// sleeping; finishing in under 1 s shows that no long wait happened.
TEST(WaitReady, ZeroWaitFailsAtFirstPoll) {
    TempDir home;
    ScopedEnv env{{"TARVIK_KIV_HOME", home.path()}};
    writeText(home.path() + "/kives/k.json", stateRecord("starting"));
    auto start = std::chrono::steady_clock::now();
    auto r = waitReady("k", 0ms, defaultWaitHooks());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, "the sandbox did not start in time; run `tarvik sandbox status`");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(WaitReady, PullingTimeIsNotCounted) {
    TempDir home;
    ScopedEnv env{{"TARVIK_KIV_HOME", home.path()}};
    std::string path = home.path() + "/kives/k.json";

    // Ten minutes of download, then a start: the default wait of 180 s is not used up.
    writeText(path, stateRecord("pulling"));
    // Pulling time is subtracted, so after 10 min of download only the 5 s of starting count
    // against the 180 s wait. Each of the two waiting lines appears once, in that order.
    FakeClock clock;
    clock.script.push_back({10min, [&] { writeText(path, stateRecord("starting")); }});
    clock.script.push_back({10min + 5s, [&] { writeText(path, stateRecord("ready")); }});
    auto r = waitReady("k", 180s, clock.hooks());
    ASSERT_TRUE(r) << r.error().msg;
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(clock.said, (std::vector<std::string>{"tarvik: waiting for the sandbox image to download (once)...",
                                                    "tarvik: waiting for the sandbox to start..."}));

    // A download that never ends gives up after the cap.
    writeText(path, stateRecord("pulling"));
    // With the record stuck in pulling, only the 3660 s cap ends the wait. The check runs after
    // each 100 ms sleep, so the elapsed time lands just past the cap, between 3660 and 3661 s.
    FakeClock forever;
    auto stuck = waitReady("k", 180s, forever.hooks());
    ASSERT_FALSE(stuck);
    EXPECT_EQ(stuck.error().msg, "the sandbox did not start in time; run `tarvik sandbox status`");
    auto took = forever.t - forever.start;
    EXPECT_GT(took, 3660s);
    EXPECT_LT(took, 3661s);
}

TEST(WaitReady, LinesOnlyAfterAMomentAndOnlyOnChange) {
    TempDir home;
    ScopedEnv env{{"TARVIK_KIV_HOME", home.path()}};
    std::string path = home.path() + "/kives/k.json";
    writeText(path, stateRecord("starting"));
    // Ready at 1.4 s comes before the 1.5 s threshold, so nothing is said. Ready at 5 s gives
    // exactly one start line, not one per poll.
    FakeClock clock;
    clock.script.push_back({1400ms, [&] { writeText(path, stateRecord("ready")); }});
    ASSERT_TRUE(waitReady("k", 10s, clock.hooks()));
    EXPECT_TRUE(clock.said.empty());

    writeText(path, stateRecord("starting"));
    FakeClock slow;
    slow.script.push_back({5s, [&] { writeText(path, stateRecord("ready")); }});
    ASSERT_TRUE(waitReady("k", 10s, slow.hooks()));
    EXPECT_EQ(slow.said, std::vector<std::string>{"tarvik: waiting for the sandbox to start..."});
}

}  // namespace
}  // namespace kivsh
