#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/fs.h"
#include "tests/harness/client.h"
#include "tests/harness/sandbox.h"

using namespace kivtest;
using namespace std::chrono_literals;

namespace {

std::string slurp(const std::string& path) {
    auto r = kiv::readFile(path);
    return r ? *r : "<none>";
}

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

std::string sha12(const std::string& text) {
    TempDir t("kivtest-sha");
    writeFile(t / "in", text);
    FILE* p = popen(("sha256sum " + t / "in").c_str(), "r");
    char buf[80] = {};
    fread(buf, 1, 12, p);
    pclose(p);
    return std::string(buf, 12);
}

// A sandbox with the shadow store bound where the init stage binds it, a project bound at /proj and
// the env file's folder (where the plan and the lazy record live) bound at /cfg.
struct ShadowBox {
    TempDir store{"kivtest-store"}, proj{"kivtest-proj"}, cfg{"kivtest-cfg"};
    std::unique_ptr<Sandbox> sb;

    explicit ShadowBox(const std::string& plan) {
        writeFile(cfg / "env", "");
        writeFile(cfg / "shadows.json", plan);
        SandboxOptions opts;
        opts.env = {{"KIVD_ENV_FILE", "/cfg/env"}, {"KIVD_ROOT", "/proj"}, {"KIVD_UID", "1000"},
                    {"KIVD_GID", "1000"}, {"KIVD_HOME", "/home/tarvik"}};
        opts.binds = {{"/var/lib/tarvik/shadows", store.path()}, {"/proj", proj.path()}, {"/cfg", cfg.path()}};
        auto s = Sandbox::start(opts);
        EXPECT_TRUE(s) << (s ? "" : s.error().msg);
        if (s) sb = std::move(*s);
    }
    ~ShadowBox() {
        if (sb) sb->stop();
    }
    Reply request(proto::Request req) {
        req.token = sb->token();
        return requestTo(*sb, req);
    }
    // A command as root; every exec passes the shadow check.
    std::string sh(const std::string& script) {
        auto req = execRequest("", {"/bin/sh", "-c", script});
        req.root = true;
        auto rep = request(req);
        EXPECT_TRUE(rep.exit && rep.exit->code == 0) << script << ": " << rep.out << rep.err;
        return rep.out;
    }
    std::string mounts() { return sh("cut -d' ' -f4,5 /proc/self/mountinfo"); }
};

const std::string kPlan =
    R"({"v":1,"root":"/proj","store":"/x","lazy":[{"dir":"node_modules","when_any":["package.json"]}]})";

}  // namespace

TEST(KivdShadows, ShadowIDIsTheDigestPrefix) {
    const std::string want = sha12("web/node_modules");
    ShadowBox b(kPlan);
    ASSERT_TRUE(b.sb);
    writeFile(b.proj / "web/package.json", "{}");
    b.sh("true");
    EXPECT_TRUE(exists(b.store / want)) << want;
}

// A package.json appears; the next check (2 s after the last) binds the store folder of
// web/node_modules over the made folder; writes land in the store; the end removes the folder.
TEST(KivdShadows, LazyBindRecordsAndRemoval) {
    ShadowBox b(kPlan);
    ASSERT_TRUE(b.sb);
    const std::string id = sha12("web/node_modules");
    b.sh("true");  // the first check: nothing to bind yet
    writeFile(b.proj / "web/package.json", "{}");
    writeFile(b.proj / "app/package.json", "{}");
    ::unlink((b.proj / "app/package.json").c_str());
    b.sh("true");  // within 2 s of the last check: nothing is bound
    EXPECT_FALSE(exists(b.proj / "web/node_modules"));
    std::this_thread::sleep_for(2100ms);
    b.sh("echo built > /proj/web/node_modules/out");

    EXPECT_EQ(slurp(b.store / id + "/out"), "built\n");
    EXPECT_FALSE(exists(b.proj / "web/node_modules/out"));  // the project keeps an empty mount point
    struct stat st;
    ASSERT_EQ(::stat((b.store / id).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1000u);
    EXPECT_EQ(slurp(b.store / ".made.json"), R"(["/proj/web/node_modules"])");
    EXPECT_EQ(slurp(b.cfg / "shadows-lazy.json"), R"({"binds":[{"path":"web/node_modules"}]})");
    proto::Request walk;
    walk.op = "walk";
    walk.paths = {"/proj"};
    auto listing = b.request(walk).data;
    EXPECT_EQ(listing.find("node_modules"), std::string::npos) << listing;
    EXPECT_NE(listing.find("/proj/web/package.json"), std::string::npos);

    // Already shadowed: never bound again, also when the check comes round.
    std::this_thread::sleep_for(2100ms);
    b.sh("true");
    std::string m = b.mounts();
    size_t count = 0;
    for (size_t at = m.find("/proj/web/node_modules"); at != std::string::npos; at = m.find("/proj/web/node_modules", at + 1)) ++count;
    EXPECT_EQ(count, 1u) << m;

    b.sb->signal(SIGTERM);
    EXPECT_EQ(b.sb->wait(10), 0);
    EXPECT_EQ(slurp(b.store / ".made.json"), "[]");
    EXPECT_FALSE(exists(b.proj / "web/node_modules"));
    EXPECT_EQ(slurp(b.store / id + "/out"), "built\n");  // the store keeps what was built
}

// Links are never followed: a marker that is a link, a node_modules that is a link, and a lazy record
// and .made.json planted as links by someone else.
TEST(KivdShadows, PlantedLinksAreNotFollowed) {
    ShadowBox b(kPlan);
    ASSERT_TRUE(b.sb);
    TempDir victims("kivtest-victim");
    writeFile(victims / "lazy", "keep");
    writeFile(victims / "made", "keep");
    ASSERT_EQ(::symlink((victims / "lazy").c_str(), (b.cfg / "shadows-lazy.json").c_str()), 0);
    ASSERT_EQ(::symlink((victims / "made").c_str(), (b.store / ".made.json").c_str()), 0);
    writeFile(b.proj / "real/package.json", "{}");
    writeFile(b.proj / "linked/x", "");
    ASSERT_EQ(::symlink("x", (b.proj / "linked/package.json").c_str()), 0);
    writeFile(b.proj / "dirlink/package.json", "{}");
    ASSERT_EQ(::symlink("/etc", (b.proj / "dirlink/node_modules").c_str()), 0);
    b.sh("true");

    std::string m = b.mounts();
    EXPECT_NE(m.find("/proj/real/node_modules"), std::string::npos) << m;
    EXPECT_EQ(m.find("/proj/linked/node_modules"), std::string::npos) << m;
    EXPECT_EQ(m.find("/proj/dirlink"), std::string::npos) << m;
    EXPECT_EQ(m.find(" /etc "), std::string::npos) << m;
    EXPECT_EQ(slurp(victims / "lazy"), "keep");
    EXPECT_EQ(slurp(victims / "made"), "keep");
    EXPECT_EQ(slurp(b.store / ".made.json"), R"(["/proj/real/node_modules"])");  // the link was replaced
}

// A command swaps the shadow's folder and its parent for links while checks run: the store is only
// ever bound on the real folder inside the project.
TEST(KivdShadows, SwapRaceNeverBindsThroughALink) {
    ShadowBox b(R"({"v":1,"root":"/proj","store":"/x","limits":{"depth":2},
                    "lazy":[{"dir":"web/node_modules","when_any":["package.json"]}]})");
    ASSERT_TRUE(b.sb);
    writeFile(b.proj / "package.json", "{}");
    b.sh("mkdir -p /proj/web /tmp/away/node_modules");
    // Links stand most of the time, the real folders only briefly.
    auto swapper = execRequest("", {"/bin/sh", "-c",
                                    "cd /proj; while :; do "
                                    "rm -f web/node_modules; mkdir web/node_modules 2>/dev/null; rmdir web/node_modules; "
                                    "ln -s /tmp/away/node_modules web/node_modules; usleep 30000; "
                                    "mv web web.x; ln -s /tmp/away web; usleep 30000; rm web; mv web.x web; done"});
    swapper.root = true;
    std::thread loop([&] { b.request(swapper); });
    bool bound = false;
    for (int i = 0; i < 8 && !bound; ++i) {
        std::this_thread::sleep_for(2100ms);
        b.sh("true");
        bound = b.mounts().find("/proj/web/node_modules") != std::string::npos;
    }
    std::string m = b.mounts();
    EXPECT_EQ(m.find("/tmp/away"), std::string::npos) << m;
    // "root mount-point" per mount: a bind of the store folder only ever sits on the real folder.
    const std::string id = sha12("web/node_modules");
    size_t binds = 0;
    for (size_t at = 0; at < m.size();) {
        size_t nl = m.find('\n', at);
        std::string line = m.substr(at, nl - at);
        at = nl == std::string::npos ? m.size() : nl + 1;
        if (line.find("/" + id + " ") == std::string::npos) continue;
        ++binds;
        // The swapper may have moved the real folder aside meanwhile; the mount moves with it.
        EXPECT_TRUE(line.ends_with(" /proj/web/node_modules") || line.ends_with(" /proj/web.x/node_modules")) << line;
    }
    EXPECT_LE(binds, 1u);
    b.sb->stop();
    loop.join();
}
