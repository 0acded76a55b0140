/*
 * Tests of shadow planning, lazy-rule parsing and matching, and the host clean-up of folders made
 * for shadows. PlanValidation runs planShadows over a table of shadow entries and project roots,
 * checking either the single planned bind or the exact error, then compares the written
 * shadows.json byte for byte and checks that a link in a shadow's store place is replaced by a
 * folder. LazyRulesAndMatches needs no files: it feeds texts to parseLazyRule and component lists
 * to lazyMatch. RemoveShadowMade builds a project tree, a plan and kivd's .made.json, runs
 * removeShadowMade, and checks which folders survive and what the plan's made list becomes.
 */
#include "sandbox/shadows.h"

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fs.h"
#include "tests/harness/testroot.h"

namespace kivrun {
namespace {

using kivtest::TempDir;

// lstat, not stat, so a link counts as present by itself, whatever it points to.
bool exists(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

TEST(Shadows, PlanValidation) {
    TempDir tmp("kivrun-plan");
    // Twelve lowercase characters; the cases below show that uppercase letters, eleven characters
    // or a missing ID are refused with the ID=DST message.
    const std::string id = "0123456789ab";
    // One writable and one read-only bind: a root of /ro, or an empty root, finds no writable
    // project bind.
    const std::vector<BindSpec> binds = {{"/host/src", "/src", false}, {"/host/ro", "/ro", true}};
    struct Case {
        std::vector<std::string> shadows;
        std::string root;
        std::string want;  // the error, or the planned destination
    } cases[] = {
        {{id + "=/src/node_modules"}, "/src", "/src/node_modules"},
        {{id + "=/src/a/../node_modules"}, "/src/", "bad shadow \"0123456789ab=/src/a/../node_modules\" (not in the project)"},
        {{"0123456789AB=/src/node_modules"}, "/src", "bad shadow \"0123456789AB=/src/node_modules\" (ID=DST)"},
        {{"0123456789a=/src/node_modules"}, "/src", "bad shadow \"0123456789a=/src/node_modules\" (ID=DST)"},
        {{"/src/node_modules"}, "/src", "bad shadow \"/src/node_modules\" (ID=DST)"},
        {{id + "=/srcx/node_modules"}, "/src", "bad shadow \"0123456789ab=/srcx/node_modules\" (not in the project)"},
        {{id + "=/src"}, "/src", "bad shadow \"0123456789ab=/src\" (not in the project)"},
        {{id + "=/src/../etc"}, "/src", "bad shadow \"0123456789ab=/src/../etc\" (not in the project)"},
        {{id + "=/ro/x"}, "/ro", "shadows: no writable bind for the project (KIVD_ROOT)"},
        {{id + "=/src/x"}, "", "shadows: no writable bind for the project (KIVD_ROOT)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shadows[0]);
        // Each call gets the same sandbox folder, store and binds, and an empty lazy list; the
        // plan file checked after the loop is read from tmp.
        auto r = planShadows(tmp.path(), tmp / "store", c.shadows, c.root, binds, {});
        // A wanted value starting with "/" is the planned destination; any other value is the
        // exact error message.
        if (c.want.starts_with("/")) {
            ASSERT_TRUE(r) << r.error().msg;
            ASSERT_EQ(r->binds.size(), 1u);
            // A planned bind takes the store folder named by the ID as its source and the shadow
            // path as its destination.
            EXPECT_EQ(r->binds[0].src, tmp / "store/" + id);
            EXPECT_EQ(r->binds[0].dst, c.want);
            EXPECT_EQ(r->project, "/src");
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().msg, c.want);
        }
    }
    // The written plan: the default rule, depth and skip list; made carried over for the same project.
    auto f = readShadowsFile(tmp.path());
    ASSERT_TRUE(f);
    f->made = {"/src/keep"};
    ASSERT_TRUE(writeShadowsFile(tmp.path(), *f));
    ASSERT_TRUE(planShadows(tmp.path(), tmp / "store", {id + "=/src/node_modules"}, "/src", binds, {}));
    auto text = kiv::readFile(tmp / "shadows.json").value_or("");
    // Although lazy was passed empty, the written plan holds a node_modules rule, depth 4 and the
    // skip list; "ro" appears only on the read-only bind.
    EXPECT_EQ(text, "{\n  \"store\": \"" + tmp / "store" +
                        "\",\n  \"binds\": [\n    {\n      \"src\": \"/host/src\",\n      \"dst\": \"/src\"\n    },\n"
                        "    {\n      \"src\": \"/host/ro\",\n      \"dst\": \"/ro\",\n      \"ro\": true\n    }\n  ],\n"
                        "  \"project\": {\n    \"src\": \"/host/src\",\n    \"dst\": \"/src\"\n  },\n"
                        "  \"shadows\": [\n    \"/src/node_modules\"\n  ],\n  \"made\": [\n    \"/src/keep\"\n  ],\n"
                        "  \"lazy\": [\n    {\n      \"dir\": \"node_modules\",\n      \"when_any\": [\n"
                        "        \"package.json\"\n      ]\n    }\n  ],\n  \"depth\": 4,\n  \"skip_dirs\": [\n"
                        "    \".git\",\n    \"node_modules\",\n    \".venv\",\n    \"venv\",\n    \"target\",\n"
                        "    \".hg\",\n    \".svn\"\n  ]\n}\n");
    // A non-folder in the store's place of a shadow is replaced.
    ASSERT_EQ(::unlink((tmp / "store/" + id).c_str()) == 0 || ::rmdir((tmp / "store/" + id).c_str()) == 0, true);
    // The store place of the shadow becomes a link to /etc; after a new plan, lstat must see a
    // real folder there rather than the link.
    ASSERT_EQ(::symlink("/etc", (tmp / "store/" + id).c_str()), 0);
    ASSERT_TRUE(planShadows(tmp.path(), tmp / "store", {id + "=/src/node_modules"}, "/src", binds, {}));
    struct stat st;
    ASSERT_EQ(::lstat((tmp / "store/" + id).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(Shadows, LazyRulesAndMatches) {
    struct RuleCase {
        const char* text;
        std::string want;  // "dir|m1,m2" or the error
    } rules[] = {
        {"a/b=x, ,y", "a/b|x,y"},
        {"node_modules", "bad lazy shadow \"node_modules\" (DIR=MARKER[,MARKER])"},
        {"=package.json", "bad lazy shadow \"=package.json\" (DIR=MARKER[,MARKER])"},
        {"/abs=x", "bad lazy shadow \"/abs=x\" (DIR=MARKER[,MARKER])"},
        {"../up=x", "bad lazy shadow \"../up=x\" (DIR=MARKER[,MARKER])"},
        {"d=", "bad lazy shadow \"d=\" (DIR=MARKER[,MARKER])"},
    };
    // A rule is DIR=MARKER[,MARKER]; blank markers are dropped ("x, ,y" gives x and y), and a text
    // with no "=", an empty or absolute DIR, a DIR with "..", or no marker is refused.
    for (const auto& c : rules) {
        auto r = parseLazyRule(c.text);
        std::string got = r ? r->dir + "|" : r.error().msg;
        if (r)
            for (size_t i = 0; i < r->whenAny.size(); ++i) got += (i ? "," : "") + r->whenAny[i];
        EXPECT_EQ(got, c.want) << c.text;
    }

    ShadowsFile f;
    // The second rule's markers include empty, slashed, wildcard-like, "." and ".." entries; the
    // "lib/build/out" case shows that only Makefile is kept of them.
    f.lazy = {{"node_modules", {"package.json"}}, {"build/out", {"", "a/b", "x@y", "*", "?", "[x", ".", "..", "Makefile"}}};
    // The same skip list that the written plan holds.
    f.kSkipDirs = {".git", "node_modules", ".venv", "venv", "target", ".hg", ".svn"};
    struct MatchCase {
        std::vector<std::string> comps;
        std::string want;  // "prefix:markers" or "none"
    } matches[] = {
        {{"app", "node_modules"}, "1:package.json"},
        {{"node_modules"}, "0:package.json"},
        {{".cache", "node_modules"}, "none"},
        {{"vendor", "target", "node_modules"}, "none"},
        {{"a", "b", "c", "d", "e", "node_modules"}, "none"},
        {{"a", "b", "c", "d", "node_modules"}, "4:package.json"},
        {{"lib", "build", "out"}, "1:Makefile"},
        {{"out"}, "none"},
    };
    // prefix is the count of components before the rule's DIR, as "app/node_modules" gives 1. A
    // hidden component (.cache) or a skip-list one (target) before DIR gives no match, four
    // leading components still match but five do not, and a DIR of several components must match
    // whole, so "out" alone fails.
    for (const auto& c : matches) {
        auto m = lazyMatch(c.comps, f);
        std::string got = "none";
        if (m) {
            got = std::to_string(m->prefix) + ":";
            for (size_t i = 0; i < m->markers.size(); ++i) got += (i ? "," : "") + m->markers[i];
        }
        EXPECT_EQ(got, c.want) << c.comps.back() << " of " << c.comps.size();
    }
}

// The clean-up on the host: own made folders, kivd's made folders that match a rule and have a
// marker beside them, never a folder that is not empty, reached through a link or inside a nested bind.
TEST(Shadows, RemoveShadowMade) {
    TempDir tmp("kivrun-made");
    const std::string kiv = tmp / "kiv", store = tmp / "store", proj = tmp / "proj";
    ShadowsFile f;
    f.store = store;
    f.project = BindSpec{proj, "/p", false};
    // A second writable bind inside the project: folders below /p/nested are left in place.
    f.binds = {*f.project, {tmp / "other", "/p/nested", false}};
    f.shadows = {"/p/own"};
    f.lazy = {{"node_modules", {"package.json"}}};
    f.depth = 4;
    // The own made list: own ends empty, full keeps a file, and gone is never created.
    f.made = {"/p/own", "/p/full", "/p/gone"};
    ::mkdir(kiv.c_str(), 0755);
    ::mkdir(store.c_str(), 0755);
    // Writing .keep creates each folder; the unlinks below leave all but full and busy empty.
    for (const char* d : {"own", "full", "web/node_modules", "nomarker/node_modules", "busy/node_modules", "nested/node_modules",
                          "linked-target/node_modules"})
        kivtest::writeFile(proj + "/" + d + "/.keep", "");
    for (const char* d : {"own", "web/node_modules", "nomarker/node_modules", "nested/node_modules", "linked-target/node_modules"})
        ::unlink((proj + "/" + d + "/.keep").c_str());
    // Markers sit beside web, busy, nested and linked-target; nomarker has none, so its folder is
    // left.
    kivtest::writeFile(proj + "/web/package.json", "{}");
    kivtest::writeFile(proj + "/busy/package.json", "{}");
    kivtest::writeFile(proj + "/nested/package.json", "{}");
    kivtest::writeFile(proj + "/linked-target/package.json", "{}");
    // proj/linked points to linked-target, so kivd's /p/linked/node_modules reaches an empty
    // folder only through a link and must stay.
    ASSERT_EQ(::symlink("linked-target", (proj + "/linked").c_str()), 0);
    ASSERT_TRUE(writeShadowsFile(kiv, f));
    // kivd's list also names /etc/node_modules, outside the project, which must not be touched.
    kivtest::writeFile(store + "/.made.json",
                       R"(["/p/web/node_modules","/p/nomarker/node_modules","/p/busy/node_modules",)"
                       R"("/p/nested/node_modules","/p/linked/node_modules","/etc/node_modules"])");

    removeShadowMade(kiv);
    EXPECT_FALSE(exists(proj + "/own"));
    EXPECT_TRUE(exists(proj + "/full/.keep"));
    EXPECT_FALSE(exists(proj + "/web/node_modules"));
    EXPECT_TRUE(exists(proj + "/nomarker/node_modules"));
    EXPECT_TRUE(exists(proj + "/busy/node_modules/.keep"));
    EXPECT_TRUE(exists(proj + "/nested/node_modules"));
    EXPECT_TRUE(exists(proj + "/linked-target/node_modules"));
    // kivd's list is removed after use.
    EXPECT_FALSE(exists(store + "/.made.json"));
    auto after = readShadowsFile(kiv);
    ASSERT_TRUE(after);
    // full failed to go and stays listed; own was removed and gone did not exist, so both leave
    // the list.
    EXPECT_EQ(after->made, std::vector<std::string>{"/p/full"});  // tried again next time; gone ones dropped

    // A .made.json that is a link, a folder, too large or not a list is ignored; only its name goes.
    TempDir victim("kivrun-victim");
    // The link's target: it must keep its text after the link is removed.
    kivtest::writeFile(victim / "list", R"(["/p/web/node_modules"])");
    ::mkdir((proj + "/web/node_modules").c_str(), 0755);
    struct Bad {
        const char* what;
        std::function<void()> plant;
    } bad[] = {
        {"link", [&] { ASSERT_EQ(::symlink((victim / "list").c_str(), (store + "/.made.json").c_str()), 0); }},
        {"folder", [&] { ASSERT_EQ(::mkdir((store + "/.made.json").c_str(), 0755), 0); }},
        {"too large", [&] { kivtest::writeFile(store + "/.made.json", R"(["/p/web/node_modules"])" + std::string(1 << 20, ' ')); }},
        {"not a list", [&] { kivtest::writeFile(store + "/.made.json", R"({"made":["/p/web/node_modules"]})"); }},
    };
    // Each round also removes the planted .made.json, which lets the next round create its link or
    // folder under that name.
    for (const auto& b : bad) {
        SCOPED_TRACE(b.what);
        b.plant();
        removeShadowMade(kiv);
        EXPECT_TRUE(exists(proj + "/web/node_modules"));
        EXPECT_FALSE(exists(store + "/.made.json"));
        EXPECT_EQ(kiv::readFile(victim / "list").value_or(""), R"(["/p/web/node_modules"])");
    }
}

}  // namespace
}  // namespace kivrun
