/*
 * Tests kivd's file operations (stat, walk, changes against the baseline recorded at start, and
 * tar export), each test starting its own sandbox over an image made once by filesRoot. Kivd owns
 * that sandbox: it starts it with the given KIVD_* environment, stops it in its destructor, and
 * fills the token into every request. sh runs setup scripts as root inside the sandbox, op sends a
 * file operation and returns the raw reply, and data also requires exit code 0 and parses the
 * reply's data as JSON. brief and walkedPaths turn those JSON replies into string lists that
 * compare in one expectation.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <sys/socket.h>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/fs.h"
#include "tests/harness/client.h"
#include "tests/harness/sandbox.h"

using namespace kivtest;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

// A small image: the busybox root with a few files a real one has.
const std::string& filesRoot() {
    // Both statics live for the whole test process, so the copy is made once and every Kivd reuses
    // it; if the copy fails, made stays false and each call fails its test.
    static TempDir root("kivtest-filesroot");
    static bool made = [] {
        std::string cmd = "cp -a " + busyboxRoot() + "/. " + root.path();
        if (std::system(cmd.c_str()) != 0) return false;
        writeFile(root / "etc/motd", "welcome\n");
        writeFile(root / "etc/hostname", "image\n");
        writeFile(root / "etc/hosts", "127.0.0.1 localhost\n");
        writeFile(root / "srv/www/index.html", "<p>\n");
        writeFile(root / "data/m/f", "recorded\n");
        return true;
    }();
    EXPECT_TRUE(made);
    return root.path();
}

struct Kivd {
    std::unique_ptr<Sandbox> sb;

    // If the sandbox fails to start, sb stays null, which is why each test checks k.sb first.
    explicit Kivd(std::map<std::string, std::string> env = {}) {
        SandboxOptions opts;
        opts.lower = filesRoot();
        opts.env = std::move(env);
        auto s = Sandbox::start(opts);
        EXPECT_TRUE(s) << (s ? "" : s.error().msg);
        if (s) sb = std::move(*s);
    }
    ~Kivd() {
        if (sb) {
            EXPECT_EQ(sb->stop(), 0);
        }
    }

    Reply request(proto::Request req) {
        req.token = sb->token();
        return requestTo(*sb, req);
    }
    Reply op(const std::string& op, std::vector<std::string> paths = {}, int64_t wait = 0,
             std::map<std::string, std::string> env = {}) {
        proto::Request r;
        r.op = op;
        r.paths = std::move(paths);
        r.wait = wait;
        r.env = std::move(env);
        return request(r);
    }
    // A shell command as root inside the sandbox; fails the test unless it exits with 0.
    void sh(const std::string& script) {
        // The empty token is replaced in request, and root lets scripts write anywhere in the
        // image.
        auto req = execRequest("", {"/bin/sh", "-c", script});
        req.root = true;
        auto rep = request(req);
        ASSERT_TRUE(rep.exit);
        EXPECT_EQ(rep.exit->code, 0) << script << "\n" << rep.out << rep.err;
    }
    json data(const std::string& op, std::vector<std::string> paths = {}, int64_t wait = 0,
              std::map<std::string, std::string> env = {}) {
        // Inside data the parameter named op hides the member function op, so the call goes
        // through op_.
        auto rep = op_(op, std::move(paths), wait, std::move(env));
        EXPECT_TRUE(rep.exit && rep.exit->code == 0) << rep.readError << (rep.errors.empty() ? "" : rep.errors[0]);
        // With exceptions turned off, invalid JSON gives a discarded value instead of throwing, so
        // a bad reply fails the comparisons rather than the whole process.
        return json::parse(rep.data, nullptr, false);
    }

private:
    Reply op_(const std::string& o, std::vector<std::string> p, int64_t w, std::map<std::string, std::string> e) {
        return op(o, std::move(p), w, std::move(e));
    }
};

// "kind path type" per element of a changes reply.
std::vector<std::string> brief(const json& list) {
    std::vector<std::string> out;
    // Missing keys become empty fields, so each element reads like "A /new file".
    for (const auto& e : list) out.push_back(e.value("kind", "") + " " + e.value("path", "") + " " + e.value("type", ""));
    return out;
}

std::vector<std::string> walkedPaths(const json& reply) {
    std::vector<std::string> out;
    for (const auto& e : reply["entries"]) out.push_back(e["path"]);
    // A truncated walk ends its list with "(truncated)", so the flag is checked together with the
    // paths.
    if (reply["truncated"].get<bool>()) out.push_back("(truncated)");
    return out;
}

}  // namespace

TEST(KivdFiles, StatAndWalk) {
    // KIVD_SHADOWS takes a JSON list of folders that walk leaves out.
    Kivd k(std::map<std::string, std::string>{{"KIVD_SHADOWS", R"(["/w3/node_modules"])"}});
    ASSERT_TRUE(k.sb);
    k.sh("mkdir -p /w /w3/node_modules/pkg /w3/src && touch /w/b /w/a && ln -s /nowhere /dangling");

    auto st = k.data("stat", {"/nope", "/w", "/dangling", "/w/a", "/nope"});
    // One result per requested path, in request order; the repeated "/nope" gets its own equal
    // entry.
    ASSERT_EQ(st.size(), 5u);
    EXPECT_EQ(st[0].dump(), R"({"gid":0,"path":"/nope","type":"missing","uid":0})");
    EXPECT_EQ(st[0], st[4]);
    EXPECT_EQ(st[1]["type"], "dir");
    EXPECT_FALSE(st[1].contains("size"));
    EXPECT_EQ(st[1]["mode"], 0755);
    EXPECT_EQ(st[2]["type"], "symlink");
    EXPECT_EQ(st[2]["link"], "/nowhere");
    // The symlink is not followed: its size 8 is the length of its target text "/nowhere".
    EXPECT_EQ(st[2]["size"], 8);
    EXPECT_EQ(st[3]["type"], "file");
    EXPECT_FALSE(st[3].contains("size"));  // empty
    EXPECT_GT(st[3]["mtime_ns"].get<int64_t>(), 1600000000LL * 1000000000);
    EXPECT_EQ(k.op("stat").data, "[]");

    struct Case {
        std::vector<std::string> paths;
        int64_t wait;
        std::vector<std::string> want;
    } cases[] = {
        {{"/w"}, 0, {"/w", "/w/a", "/w/b"}},
        {{"/w"}, 2, {"/w", "/w/a", "(truncated)"}},
        {{"/w"}, 3, {"/w", "/w/a", "/w/b"}},
        {{"/w", "/w3"}, 3, {"/w", "/w/a", "/w/b", "(truncated)"}},
        {{"/nope"}, 0, {}},
        {{"/w3"}, 0, {"/w3", "/w3/src"}},  // the shadowed folder and its contents are left out
        {{"/w3/node_modules/pkg"}, 0, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(walkedPaths(k.data("walk", c.paths, c.wait)), c.want) << c.paths[0] << " " << c.wait;
    EXPECT_EQ(k.op("walk", {"/nope"}).data, R"({"entries":[],"truncated":false})");
}

TEST(KivdFiles, ChangesAgainstTheBaseline) {
    Kivd k;
    ASSERT_TRUE(k.sb);
    EXPECT_EQ(k.op("changes").data, "[]");
    EXPECT_NE(k.sb->log().find("baseline: "), std::string::npos);

    // Files under /run and /opt/tarvik change too but are not listed, and /skipme is passed as a
    // path of the request and left out.
    k.sh("touch /new && rm /etc/motd && chmod 700 /srv && echo x > /etc/hostname && touch /srv/www/added && "
         "mkdir -p /opt/tarvik/junk /skipme && touch /run/x /skipme/f && "
         // A mount over a recorded folder: its recorded entries are gone from the root's file system.
         "mount -t tmpfs tmpfs /data/m && touch /data/m/inside");
    auto list = k.data("changes", {"/skipme"});
    // Entries are sorted by path; A marks added, C changed and D deleted, and a deleted entry
    // reports type missing.
    EXPECT_EQ(brief(list), (std::vector<std::string>{
                               "D /data/m missing",
                               "D /data/m/f missing",
                               "C /etc/hostname file",
                               "D /etc/motd missing",
                               "A /new file",
                               "C /srv dir",
                               "A /srv/www/added file",
                           }));
    EXPECT_EQ(list[3].dump(), R"({"gid":0,"kind":"D","path":"/etc/motd","type":"missing","uid":0})");
    EXPECT_EQ(list[5]["mode"], 0700);
    EXPECT_TRUE(list[4].contains("mtime_ns") && list[4].contains("ino"));

    // Keep paths reopen skipped folders: the path itself and the folders leading to it.
    auto kept = k.data("changes", {"/skipme"}, 0, {{"keep", "/skipme/f,/opt/tarvik/junk"}});
    std::vector<std::string> added;
    for (const auto& b : brief(kept))
        if (b.starts_with("A /opt") || b.starts_with("A /skipme")) added.push_back(b);
    EXPECT_EQ(added, (std::vector<std::string>{"A /opt/tarvik dir", "A /opt/tarvik/junk dir", "A /skipme dir",
                                               "A /skipme/f file"}));
    EXPECT_EQ(kept.size(), list.size() + 4);
}

// Without a usable baseline `changes` fails with its reason, and kivd goes on serving.
TEST(KivdFiles, BaselineMissingOrDamaged) {
    Kivd k;
    ASSERT_TRUE(k.sb);
    // The cases run in order on one sandbox: the first moves the baseline to keep.gz, and later
    // cases rebuild it from that copy.
    const std::string b = "/opt/tarvik/state/baseline.gz";
    struct Case {
        const char* what;
        std::string script;
        std::string want;
    } cases[] = {
        {"missing", "mv " + b + " /opt/tarvik/keep.gz",
         "no baseline: open /opt/tarvik/state/baseline.gz: no such file or directory"},
        {"marker of an older kivd", "printf '' | gzip > " + b, "no baseline: " + b + " holds no recorded paths"},
        {"garbage", "echo garbage > " + b, "baseline: not a baseline file"},
        {"truncated", "head -c $(($(wc -c < /opt/tarvik/keep.gz) - 9)) /opt/tarvik/keep.gz > " + b, "baseline: gzip: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        k.sh(c.script);
        auto rep = k.op("changes");
        ASSERT_TRUE(rep.exit);
        EXPECT_EQ(rep.exit->code, 125);
        ASSERT_EQ(rep.errors.size(), 1u);
        EXPECT_TRUE(rep.errors[0].starts_with(c.want)) << rep.errors[0];
        // Each failure must leave kivd answering other requests.
        EXPECT_EQ(k.data("ping")["version"], "revuvev");
    }
    // Restoring the saved baseline makes changes report nothing again.
    k.sh("mv /opt/tarvik/keep.gz " + b);
    EXPECT_EQ(k.op("changes").data, "[]");
}

TEST(KivdFiles, TarExport) {
    Kivd k(std::map<std::string, std::string>{{"KIVD_UID", "1234"}, {"KIVD_GID", "1234"}, {"KIVD_HOME", "/home/tarvik"}});
    ASSERT_TRUE(k.sb);
    k.sh("mkdir /t && echo data > /t/f && ln /t/f /t/g && chown 1234:1234 /t/f");
    TempDir tmp("kivtest-tarop");
    auto tarOf = [&](std::vector<std::string> paths) {
        auto rep = k.op("tar", std::move(paths));
        EXPECT_TRUE(rep.exit && rep.exit->code == 0) << rep.readError;
        writeFile(tmp / "a.tar", rep.data);
        return rep.data;
    };
    auto run = [&](const std::string& cmd) {
        std::string out = tmp / "out";
        // The archive is fed as standard input and the tool's stdout and stderr are both read
        // back; the tool must exit with 0.
        EXPECT_EQ(std::system((cmd + " < " + tmp / "a.tar" + " > " + out + " 2>&1").c_str()), 0);
        return *kiv::readFile(out);
    };

    // /etc/hosts is named twice, alone and under /etc, yet the listing has only two lines: a
    // directory entry for etc/ and then etc/hosts.
    tarOf({"/etc/hosts", "/etc"});
    std::string listing = run("tar -tvf -");
    auto nl = listing.find('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_TRUE(listing.starts_with("d") && listing.substr(0, nl).ends_with(" etc/")) << listing;
    EXPECT_TRUE(listing.substr(nl + 1).starts_with("-") && listing.ends_with(" etc/hosts\n")) << listing;
    EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 2);

    // One file entry and one link entry for the pair; the sandbox user's file shows as root's, with the
    // modification time to the nanosecond as the file has it.
    tarOf({"/t/g", "/t/f"});
    auto mtimeNs = k.data("stat", {"/t/f"})[0]["mtime_ns"].get<int64_t>();
    // Prints each member's name, type ("0" file, "1" hard link), link target, uid, size and pax
    // mtime.
    std::string py = run(R"(/usr/bin/python3 -c '
import sys, tarfile
with tarfile.open(fileobj=sys.stdin.buffer, mode="r|") as t:
    for m in t:
        print(m.name, m.type.decode(), m.linkname, m.uid, m.size, m.pax_headers.get("mtime", ""))
')");
    // The expected pax mtime is seconds, a dot and the nanoseconds padded to 9 digits with
    // trailing zeros dropped; e.g. 5000000120 ns gives "5" and "000000120", then "5.00000012".
    std::string secs = std::to_string(mtimeNs / 1000000000), frac = std::to_string(mtimeNs % 1000000000);
    frac = std::string(9 - frac.size(), '0') + frac;
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    // t/f comes first although t/g was asked first; g is a hard link of size 0 to t/f, and both
    // show uid 0 though /t/f belongs to 1234.
    EXPECT_EQ(py, "t/f 0  0 5 " + secs + "." + frac + "\nt/g 1 t/f 0 0 " + secs + "." + frac + "\n");

    // A relative path exports nothing: the reply is only the two 512-byte zero blocks that end a
    // tar archive.
    EXPECT_EQ(tarOf({"etc/hosts"}), std::string(1024, '\0'));
}

// An export waits about 3 s for a running command, then exports anyway and says so after the data.
TEST(KivdFiles, TarDuringACommand) {
    Kivd k;
    ASSERT_TRUE(k.sb);
    // The command runs on its own thread so the export can be sent while it is still running.
    std::thread cmd([&] { k.sh("sleep 5"); });
    std::this_thread::sleep_for(500ms);
    auto t0 = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration firstData{};
    proto::Request req;
    req.token = k.sb->token();
    req.op = "tar";
    req.paths = {"/etc/hosts"};
    auto fd = k.sb->dial();
    ASSERT_TRUE(fd);
    Client c(std::move(*fd));
    ASSERT_TRUE(c.send(req));
    auto rep = c.collect([&](const proto::Frame& f) {
        // A zero duration marks that no data frame has arrived yet, so only the first one is
        // timed.
        if (f.kind == proto::kKindData && firstData.count() == 0) firstData = std::chrono::steady_clock::now() - t0;
    });
    cmd.join();
    ASSERT_TRUE(rep.exit);
    EXPECT_EQ(rep.exit->code, 0);
    // The command started about 0.5 s before the export, so the export waits its full ~3 s and the
    // first data lands between 2.9 and 4.5 s.
    EXPECT_GE(firstData, 2900ms);
    EXPECT_LT(firstData, 4500ms);
    EXPECT_EQ(rep.err, "busy: a command was running during the snapshot\n");
    ASSERT_GE(rep.frames.size(), 3u);
    // The busy note comes as a stderr frame just before the final exit frame, after all the data.
    EXPECT_EQ(rep.frames[rep.frames.size() - 2].first, proto::kKindStderr);
    EXPECT_NE(rep.data.find("etc/hosts"), std::string::npos);
    EXPECT_EQ(rep.data.substr(rep.data.size() - 1024), std::string(1024, '\0'));
}

// An export whose client stops reading gives up once its sends make no progress for 15 s, so commands
// no longer wait for it.
TEST(KivdFiles, TarToAClientThatStopsReading) {
    Kivd k;
    ASSERT_TRUE(k.sb);
    // 64 MiB is far more than the socket buffers hold, so the export stalls once the client stops
    // reading.
    k.sh("head -c 67108864 /dev/zero > /big");
    proto::Request req;
    req.token = k.sb->token();
    req.op = "tar";
    req.paths = {"/big"};
    auto fd = k.sb->dial();
    ASSERT_TRUE(fd);
    Client stuck(std::move(*fd));
    ASSERT_TRUE(stuck.send(req));
    auto t0 = std::chrono::steady_clock::now();
    auto probe = execRequest("", {"true"});
    // A probe that waits up to 200 ms; a waitedMs above 0 shows it was held back by the stalled
    // export.
    probe.wait = 200;
    bool pending = true;
    // Probes once a second for up to 120 s until one runs without waiting.
    while (pending && std::chrono::steady_clock::now() - t0 < 120s) {
        std::this_thread::sleep_for(1s);
        auto rep = k.request(probe);
        ASSERT_TRUE(rep.exit);
        pending = rep.exit->waitedMs > 0;
    }
    EXPECT_FALSE(pending);
    // The export must have held commands back for more than 14 s before giving up.
    EXPECT_GT(std::chrono::steady_clock::now() - t0, 14s);
}
