/*
 * Runs a table of layer cases twice, once as root and once as a plain user, and checks that every
 * write lands inside the unpack root while a sentinel folder beside it stays unchanged; it also
 * checks safeJoin on a set of names and removeTree on locked and deep trees. Each case gets its
 * own folder holding the sentinel and a work folder. All layers are built first in one batch
 * through pyTars, and then each case is unpacked with unpackFiles and checked. After every case
 * the sentinel's listing must equal the one taken before, and the case folder must hold only those
 * two folders.
 */
#include "oci/layer.h"

#include <gtest/gtest.h>

#include "common/fs.h"
#include "tests/support/oci_fixture.h"

namespace kiv::oci {
namespace {

using namespace testfix;

// Uses lstat, so a link counts as present whatever it points at, and it is never followed.
bool exists(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}
// Returns 0 for a missing path, so type tests on the result are false.
mode_t modeOf(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode : 0;
}
// A fixed placeholder on failure makes a missing file fail comparisons with readable output.
std::string content(const std::string& p) {
    auto r = readFile(p);
    return r ? *r : "<unreadable>";
}

// Where a case's tree is: the root, the sentinel's path inside it, and who unpacked.
struct Where {
    // S is the sentinel's absolute path taken again under root, which is where a link whose text
    // is that absolute path has to land.
    std::string root, S;
    bool asRoot;
};

struct Case {
    const char* name;
    std::vector<std::string> layers;  // python bodies; "@S" is the sentinel folder's absolute path
    // 0 means plain tar; the gzip cases use 1 for one member and 2 for concatenated members.
    int gz = 0;
    std::string error;                 // expected error text (a part of it); empty: success
    // Runs only on success; it is null where the error text or the untouched sentinel is the whole
    // check.
    std::function<void(const Where&)> check;
};

std::string subst(std::string s, const std::string& sentinel) {
    // Replaces every "@S"; i is assigned in the loop condition before it is used.
    for (size_t i; (i = s.find("@S")) != std::string::npos;) s.replace(i, 2, sentinel);
    return s;
}

std::vector<Case> hostileCases() {
    std::vector<Case> cs;
    // Names with ".." or a leading "/" are clamped at the root, so ../../etc/x ends up at
    // root/etc/x.
    cs.push_back({"dotdot names land inside", {"f('../../etc/x', b'x')\nf('/abs/y', b'y')"}, 0, "",
                  [](const Where& w) {
                      auto& [root, S, asRoot] = w;
                      EXPECT_EQ(content(root + "/etc/x"), "x");
                      EXPECT_EQ(content(root + "/abs/y"), "y");
                  }});
    // abs stays a link inside root, yet writes through it land at S inside root, not in the real
    // sentinel.
    cs.push_back({"absolute folder link", {"l('abs', '@S')\nf('abs/x', b'x')\nf('abs/keep', b'in')"}, 0, "",
                  [](const Where& w) {
                      auto& [root, S, asRoot] = w;
                      EXPECT_TRUE(S_ISLNK(modeOf(root + "/abs")));
                      EXPECT_EQ(content(S + "/x"), "x");
                      EXPECT_EQ(content(S + "/keep"), "in");
                  }});
    // A relative link with more ".." than there are folders stops at the root; ../../sentinel from
    // sub reaches root/sentinel, which is made inside root.
    cs.push_back({"relative folder links",
                  {"d('sub')\nl('sub/up', '../../../../../..')\nf('sub/up/x', b'x')\n"
                   "l('sub/s', '../../sentinel')\nf('sub/s/y', b'y')"},
                  0, "",
                  [](const Where& w) {
                      auto& [root, S, asRoot] = w;
                      EXPECT_EQ(content(root + "/x"), "x");
                      EXPECT_EQ(content(root + "/sentinel/y"), "y");
                  }});
    // A link reached through another outward link also resolves inside root, and out/../../..
    // climbs no higher than root.
    cs.push_back({"link through a link that points outside",
                  {"l('out', '@S')\nl('via', 'out/sub')\nf('via/x', b'x')\nl('dd', 'out/../../..')\nf('dd/z', b'z')"},
                  0, "",
                  [](const Where& w) {
                      auto& [root, S, asRoot] = w;
                      EXPECT_EQ(content(S + "/sub/x"), "x");
                      EXPECT_EQ(content(root + "/z"), "z");
                  }});
    // Builds links c1 to c2 and so on up to cn, with cn pointing at d0, then writes through c1, so
    // resolving c1/x takes n link steps.
    auto chain = [](int n) {
        std::string b = "d('d0')\n";
        for (int i = 1; i <= n; i++)
            b += "l('c" + std::to_string(i) + "', '" + (i == n ? std::string("d0") : "c" + std::to_string(i + 1)) + "')\n";
        return b + "f('c1/x', b'x')\n";
    };
    // Forty steps resolve; forty-one end in ELOOP, which is reported as bad path with the quoted
    // entry name.
    cs.push_back({"link chain at the limit", {chain(40)}, 0, "",
                  [](const Where& w) {
                      auto& [root, S, asRoot] = w; EXPECT_EQ(content(root + "/d0/x"), "x"); }});
    cs.push_back({"link chain past the limit", {chain(41)}, 0, "bad path \"c1/x\"", nullptr});
    // Two links naming each other give the same bad-path error.
    cs.push_back({"link loop", {"l('a', 'b')\nl('b', 'a')\nf('a/x')"}, 0, "bad path \"a/x\"", nullptr});
    // Layer two's whiteout and opaque marker go through links to the absolute sentinel path, so
    // they act on root's copy under S; S/d itself stays, and the real keep and d/k2 survive, as
    // the listing check shows.
    cs.push_back({"whiteout and opaque marker through links",
                  {"f('@S/keep', b'in')\nf('@S/d/k2', b'in')\nl('lk', '@S')\nl('lk2', '@S/d')",
                   "f('lk/.wh.keep')\nf('lk2/.wh..wh..opq')"},
                  0, "",
                  [](const Where& w) {
                      auto& [root, S, asRoot] = w;
                      EXPECT_FALSE(exists(S + "/keep"));
                      EXPECT_FALSE(exists(S + "/d/k2"));
                      EXPECT_TRUE(exists(S + "/d"));
                  }});
    // d/c was written before the marker and survives, d/a, d/b and d/sub came from the earlier
    // layer and are removed, and the second marker for d is skipped.
    cs.push_back({"opaque markers before and after this layer's writes",
                  {"f('d/a')\nf('d/b')\nd('d/sub')\nf('d/sub/x')",
                   "f('d/c')\nf('d/.wh..wh..opq')\nf('d/e')\nf('d/.wh..wh..opq')"},
                  0, "",
                  [](const Where& w) {
                      auto& [root, S, asRoot] = w;
                      EXPECT_TRUE(exists(root + "/d/c"));
                      EXPECT_TRUE(exists(root + "/d/e"));
                      EXPECT_FALSE(exists(root + "/d/a"));
                      EXPECT_FALSE(exists(root + "/d/b"));
                      EXPECT_FALSE(exists(root + "/d/sub"));
                  }});
    // Victims "", "." and ".." are ignored both at the root and in d, so nothing is removed.
    cs.push_back({"whiteouts naming nothing, the folder or its parent",
                  {"f('top')\nf('d/x')", "f('.wh..')\nf('.wh.')\nf('.wh...')\nf('d/.wh..')\nf('d/.wh.')\nf('d/.wh...')"},
                  0, "",
                  [](const Where& w) {
                      auto& [root, S, asRoot] = w;
                      EXPECT_TRUE(exists(root + "/top"));
                      EXPECT_TRUE(exists(root + "/d/x"));
                  }});
    // Folders with mode 0 must still be removable; keep0 gets mode 0 only in finish(), after
    // keep0/f has been written.
    cs.push_back({"whiteout of a tree with 000 folders",
                  {"d('z', 0)\nd('z/y', 0)\nf('z/y/f', b'x', 0)\nd('keep0', 0)\nf('keep0/f')", "f('.wh.z')"}, 0, "",
                  [](const Where& w) {
                      auto& [root, S, asRoot] = w;
                      EXPECT_FALSE(exists(root + "/z"));
                      EXPECT_EQ(modeOf(root + "/keep0") & 07777, 0u);
                  }});
    // Modes are applied deepest first at the end, so ro and ro/sub accept entries written after
    // them, even for the plain user.
    cs.push_back({"read-only folder receives later entries",
                  {"d('ro', 0o555)\nf('ro/x', b'x')\nd('ro/sub', 0o500)\nf('ro/sub/y', b'y', 0o400)"}, 0, "",
                  [](const Where& w) {
                      auto& [root, S, asRoot] = w;
                      EXPECT_EQ(modeOf(root + "/ro") & 07777, 0555u);
                      EXPECT_EQ(modeOf(root + "/ro/sub") & 07777, 0500u);
                      EXPECT_EQ(modeOf(root + "/ro/sub/y") & 07777, 0400u);
                  }});
    cs.push_back({"concatenated gzip members", {"f('a', b'A' * 3000)\nf('b', b'B')"}, 2, "",
                  [](const Where& w) {
                      auto& [root, S, asRoot] = w;
                      EXPECT_EQ(content(root + "/a"), std::string(3000, 'A'));
                      EXPECT_EQ(content(root + "/b"), "B");
                  }});
    cs.push_back({"gzip layer", {"f('a', b'A')"}, 1, "",
                  [](const Where& w) {
                      auto& [root, S, asRoot] = w; EXPECT_EQ(content(root + "/a"), "A"); }});
    // A zero-byte file is accepted as a layer with no entries.
    cs.push_back({"empty stream", {"EMPTY"}, 0, "", nullptr});
    // The six bytes written for ZSTD must be reported as an unsupported format.
    cs.push_back({"zstd magic", {"ZSTD"}, 0, "zstd image layers are not supported yet", nullptr});
    cs.push_back({"hard link to a missing name", {"h('hl', 'nothing')"}, 0, "hard link hl: ", nullptr});
    // lk/keep resolves to S/keep inside root, which does not exist, so the real sentinel file is
    // never linked.
    cs.push_back({"hard link through a link to outside", {"l('lk', '@S')\nh('hl', 'lk/keep')"}, 0, "hard link hl: ",
                  nullptr});
    cs.push_back({"hard link inside", {"f('a', b'data')\nh('b', 'a')"}, 0, "",
                  [](const Where& w) {
                      auto& [root, S, asRoot] = w;
                      struct stat a, b;
                      ASSERT_EQ(::lstat((root + "/a").c_str(), &a), 0);
                      ASSERT_EQ(::lstat((root + "/b").c_str(), &b), 0);
                      EXPECT_EQ(a.st_ino, b.st_ino);
                  }});
    // Layer two replaces folder m with a file, merges into folder n, and turns link s into a real
    // folder, so s/x stays inside root.
    cs.push_back({"replace rules", {"f('m/a')\nd('n')\nf('n/b')\nl('s', '@S')", "f('m', b'file')\nd('n')\nf('n/c')\nd('s')\nf('s/x')"},
                  0, "",
                  [](const Where& w) {
                      auto& [root, S, asRoot] = w;
                      EXPECT_EQ(content(root + "/m"), "file");
                      EXPECT_TRUE(exists(root + "/n/b"));
                      EXPECT_TRUE(exists(root + "/n/c"));
                      EXPECT_TRUE(S_ISDIR(modeOf(root + "/s")));
                      EXPECT_TRUE(exists(root + "/s/x"));
                  }});
    // The root's own entry is dropped, so the root keeps 0755; the fifo gets exactly 0622, the
    // contiguous and unknown types are skipped, and the set-user-id bit survives for both users,
    // while the owner and the device node appear only as root.
    cs.push_back({"root entry, fifo, devices and set-user-id",
                  {"d('.', 0o700)\nfifo('p', 0o622)\ndev('null', 1, 3, False, 0o666)\nf('su', b'x', 0o4755, 1000, 1000)\n"
                   "typ('cont', tarfile.CONTTYPE, b'x')\ntyp('odd', b'Z')"},
                  0, "",
                  [](const Where& w) {
                      auto& [root, S, asRoot] = w;
                      EXPECT_EQ(modeOf(root) & 07777, 0755u);
                      EXPECT_EQ(modeOf(root + "/p"), S_IFIFO | 0622u);  // exact, whatever the umask
                      EXPECT_FALSE(exists(root + "/cont"));
                      EXPECT_FALSE(exists(root + "/odd"));
                      struct stat st{};
                      ::lstat((root + "/su").c_str(), &st);
                      EXPECT_EQ(st.st_mode & 07777, 04755u);
                      if (asRoot) {
                          EXPECT_EQ(st.st_uid, 1000u);
                          struct stat d{};
                          ASSERT_EQ(::lstat((root + "/null").c_str(), &d), 0);
                          EXPECT_EQ(d.st_mode, S_IFCHR | 0666u);
                          EXPECT_EQ(major(d.st_rdev), 1u);
                          EXPECT_EQ(minor(d.st_rdev), 3u);
                      } else {
                          EXPECT_FALSE(exists(root + "/null"));
                      }
                  }});
    return cs;
}

class Hostile : public ::testing::TestWithParam<bool> {};

TEST_P(Hostile, StaysInsideRoot) {
    bool asRoot = GetParam();
    // The plain-user run needs an unprivileged account, and the test fails without one.
    const auto& user = plainUser();
    if (!asRoot) {
        ASSERT_TRUE(user.ok);
    }
    // Every case gets a folder of its own holding its sentinel and its work folder; all layers are
    // built first, in one python3 run.
    auto cases = hostileCases();
    TempDir t;
    std::vector<std::vector<std::string>> files(cases.size());
    std::vector<TarJob> jobs;
    std::string owned;
    for (size_t k = 0; k < cases.size(); k++) {
        std::string dir = t / ("c" + std::to_string(k));
        std::string sentinel = dir + "/sentinel", work = dir + "/w";
        // sentinel/d is there for the opaque-marker case and for the listing check on d/k2.
        for (auto& d : {dir, sentinel, sentinel + "/d", work}) ASSERT_EQ(::mkdir(d.c_str(), 0755), 0) << d;
        ASSERT_TRUE(writeFileAtomic(sentinel + "/keep", "outside", 0644));
        ASSERT_TRUE(writeFileAtomic(sentinel + "/d/k2", "outside", 0644));
        for (size_t i = 0; i < cases[k].layers.size(); i++) {
            std::string f = work + "/layer" + std::to_string(i);
            const std::string& layer = cases[k].layers[i];
            if (layer == "EMPTY") {
                ASSERT_TRUE(writeFileAtomic(f, "", 0644));
            } else if (layer == "ZSTD") {
                ASSERT_TRUE(writeFileAtomic(f, std::string("\x28\xb5\x2f\xfd\x00\x00", 6), 0644));
            } else {
                // "@S" becomes this case's real sentinel path before the layers are built.
                jobs.push_back({f, subst(layer, sentinel), cases[k].gz});
            }
            files[k].push_back(f);
        }
        // Work and sentinel are handed to the plain user, so an outward write as that user could
        // change the sentinel and would show in the listing check.
        owned += " " + shellQuote(work) + " " + shellQuote(sentinel);
    }
    pyTars(jobs);
    if (!asRoot) {
        auto r = sh("chown -R " + user.name + owned);
        ASSERT_EQ(r.status, 0) << r.out;
    }
    for (size_t k = 0; k < cases.size(); k++) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.name);
        std::string dir = t / ("c" + std::to_string(k));
        std::string sentinel = dir + "/sentinel", work = dir + "/w";
        std::string before = listing(sentinel, true);
        // Guards the listing format that the before-and-after comparison relies on.
        ASSERT_NE(before.find("d/k2\tf\t0644"), std::string::npos) << before;
        std::string root = work + "/root";
        std::string errFile = work + "/err";
        // run reports only a status, and the error text travels through errFile, so it can be read
        // however run was invoked.
        auto run = [&] {
            auto r = unpackFiles(root, files[k], asRoot);
            if (!r) {
                (void)writeFileAtomic(errFile, r.error().msg, 0644);
                return 1;
            }
            return 0;
        };
        int rc = asRoot ? run() : asUser(user.uid, user.gid, run);
        if (c.error.empty()) {
            EXPECT_EQ(rc, 0) << content(errFile);
            // Passes root + sentinel as S: the absolute sentinel path as seen inside the root.
            if (c.check) c.check(Where{root, root + sentinel, asRoot});
        } else {
            EXPECT_EQ(rc, 1);
            EXPECT_NE(content(errFile).find(c.error), std::string::npos) << content(errFile);
        }
        // Whether the case succeeded or failed, the real sentinel must be unchanged.
        EXPECT_EQ(listing(sentinel, true), before);
        std::vector<std::string> top;
        for (auto& e : std::filesystem::directory_iterator(dir)) top.push_back(e.path().filename());
        std::sort(top.begin(), top.end());
        // Nothing may appear beside sentinel and w, as it would if a path climbed one level out of
        // the work folder.
        EXPECT_EQ(top, (std::vector<std::string>{"sentinel", "w"}));
    }
    size_t entries = 0;
    for (auto it = std::filesystem::directory_iterator(t.path()); it != std::filesystem::directory_iterator(); ++it)
        entries++;
    // Exactly one entry per case at the top of the temp folder, so nothing was written there
    // either.
    EXPECT_EQ(entries, cases.size());
}

INSTANTIATE_TEST_SUITE_P(Users, Hostile, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "AsRoot" : "AsPlainUser"; });

TEST(SafeJoin, ResolvesInsideRoot) {
    TempDir t;
    std::string root = t / "r";
    ::mkdir(root.c_str(), 0755);
    // e holds an absolute link text, and up holds a relative one that climbs past the root.
    ASSERT_EQ(::symlink("/etc", (root + "/e").c_str()), 0);
    ASSERT_EQ(::symlink("../../..", (root + "/up").c_str()), 0);
    struct {
        const char* name;
        std::string want;
    } cases[] = {
        {"./", root},
        {"/", root},
        {"a/b/", root + "/a/b"},
        {"./../../x", root + "/x"},
        {"e/passwd", root + "/etc/passwd"},
        {"e", root + "/e"},  // the last component is never resolved
        {"up/x", root + "/x"},
        {"e/../up/y", root + "/y"},  // cleaned lexically first: "/up/y"
    };
    for (auto& c : cases) {
        auto r = safeJoin(root, c.name);
        ASSERT_TRUE(r) << c.name << ": " << r.error().msg;
        EXPECT_EQ(*r, c.want) << c.name;
    }
}

TEST(RemoveAllForce, RemovesLockedTreesAndMissingPaths) {
    TempDir t;
    std::string d = t / "tree";
    // Nested folders of mode 000 and a link to /etc: removal must get through the locked folders
    // without following the link.
    ASSERT_EQ(sh("mkdir -p " + d + "/a/b/c && touch " + d + "/a/b/c/f " + d + "/a/f && ln -s /etc " + d +
                 "/a/link && chmod 000 " + d + "/a/b/c " + d + "/a/b " + d + "/a")
                  .status,
              0);
    EXPECT_TRUE(removeTree(d));
    EXPECT_FALSE(exists(d));
    // /etc/passwd still exists, so the link was removed, not followed.
    EXPECT_TRUE(exists("/etc/passwd"));
    // A missing path counts as removed.
    EXPECT_TRUE(removeTree(t / "absent"));
    // A deep tree needs no descriptor per level.
    std::string deep = t / "deep";
    std::string p = deep;
    ::mkdir(deep.c_str(), 0755);
    // Each level adds two characters; the loop stops at 1500 levels or once the path passes 3000
    // characters, whichever comes first.
    for (int i = 0; i < 1500; i++) {
        p += "/d";
        ASSERT_EQ(::mkdir(p.c_str(), 0700), 0) << i;
        if (p.size() > 3000) break;
    }
    EXPECT_TRUE(removeTree(deep));
    EXPECT_FALSE(exists(deep));
}

}  // namespace
}  // namespace kiv::oci
