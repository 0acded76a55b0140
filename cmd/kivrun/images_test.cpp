// The image commands end to end through the built kivrun: import, image, rmimage and archive pulls.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cmd/kivrun/imageuse.h"
#include "tests/support/kivrun.h"
#include "common/fs.h"

namespace kivrun {
namespace {

using namespace kivrun::testing;
using nlohmann::json;

// nlohmann::json keeps object keys sorted, so the expected key lists in these tests are
// alphabetical.
std::vector<std::string> keysOf(const json& j) {
    std::vector<std::string> k;
    for (auto& [key, v] : j.items()) k.push_back(key);
    return k;
}

// Runs ls -A, so hidden entries count too. A missing folder or a failed popen gives "", so an
// empty result means nothing is left either way.
std::string listDirOf(const std::string& p) {
    std::string out;
    if (FILE* f = ::popen(("ls -A " + p + " 2>/dev/null").c_str(), "r")) {
        char buf[256];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        ::pclose(f);
    }
    return out;
}

// Folds system's status to 0 or 1, so any failure compares unequal to 0.
int sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0 ? 0 : 1; }

bool exists(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

class ImageCommands : public ::testing::Test {
protected:
    // The locked folders are mode 000 while tar runs, so the archive records them that way. Their
    // modes are restored afterwards so the temporary folder can be deleted, and the archive gets
    // 644 so a plain user can read it.
    void SetUp() override {
        store = dir / "store";
        // A small root file system with a locked folder in it, as a gzipped tar.
        ASSERT_EQ(sh("set -e; cd " + dir.path() + "; mkdir -p fs/bin fs/locked/deep; cp /bin/busybox fs/bin/; "
                     "echo x > fs/locked/deep/f; chmod 000 fs/locked/deep fs/locked; "
                     "tar -C fs -czf rootfs.tar.gz .; chmod 755 fs/locked fs/locked/deep; chmod 644 rootfs.tar.gz"),
                  0);
        archive = dir / "rootfs.tar.gz";
    }
    json answer(const Ran& r) {
        // Each command writes exactly one line: the only newline must be the last character.
        EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
        return json::parse(r.out);
    }

    TempDir dir;
    std::string store, archive;
};

TEST_F(ImageCommands, ImportThenImage) {
    auto r = kivrun({"import", "--store", store, "--file", archive, "--ref", "example.com/a:1", "--arch", "x86_64"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto a = answer(r);
    // An import answer has ms but no present; the image command's answer has present but no ms.
    EXPECT_EQ(keysOf(a), (std::vector<std::string>{"arch", "config", "digest", "id", "ms", "ok", "ref"}));
    EXPECT_EQ(a["arch"], "amd64");
    EXPECT_EQ(a["ref"], "example.com/a:1");
    EXPECT_EQ(a["digest"], a["config"]);
    std::string id = a["id"];
    // The id ends in the normalized architecture: x86_64 given with --arch becomes amd64.
    EXPECT_TRUE(id.ends_with("-amd64"));
    EXPECT_TRUE(exists(store + "/images/" + id + "/rootfs/bin/busybox"));

    auto byID = answer(kivrun({"image", "--store", store, "--id", id}));
    EXPECT_EQ(keysOf(byID), (std::vector<std::string>{"arch", "config", "digest", "id", "ok", "present", "ref"}));
    EXPECT_EQ(byID["present"], true);
    auto byRef = answer(kivrun({"image", "--store", store, "--ref", "example.com/a:1"}));
    EXPECT_EQ(byRef["id"], id);
    auto otherArch = kivrun({"image", "--store", store, "--ref", "example.com/a:1", "--arch", "arm64"});
    // An image stored for amd64 is absent when arm64 is asked for. That is still status 0, with
    // only ok and present in the answer.
    EXPECT_EQ(otherArch.out, "{\"ok\":true,\"present\":false}\n");
    auto absent = kivrun({"image", "--store", store, "--id", "0123-amd64"});
    EXPECT_EQ(absent.status, 0);
    EXPECT_EQ(absent.out, "{\"ok\":true,\"present\":false}\n");
    // An id with a path part is refused with status 1, not looked up, so it can never name a
    // folder outside images/.
    auto escape = kivrun({"image", "--store", store, "--id", "../" + id});
    EXPECT_EQ(escape.status, 1);
    EXPECT_EQ(escape.out, "{\"error\":\"bad image id \\\"../" + id + "\\\"\",\"ok\":false}\n");
    auto noRef = kivrun({"image", "--store", store});
    EXPECT_EQ(noRef.status, 1);
    EXPECT_EQ(noRef.out, "{\"error\":\"empty image reference\",\"ok\":false}\n");

    // Again: the stored record, same id.
    auto again = answer(kivrun({"import", "--store", store, "--file", archive, "--ref", "example.com/b:2"}));
    // Importing the same archive again gives the same id and answers the stored record. Its ref is
    // still the first one; the new --ref does not replace it.
    EXPECT_EQ(again["id"], id);
    EXPECT_EQ(again["ref"], "example.com/a:1");

    // Architectures from flags never reach store paths.
    auto badPull = kivrun({"pull", "--store", store, "--ref", "127.0.0.1:1/x:1", "--arch", "../../x"});
    // The error is about the architecture, so the check comes before any use of the reference.
    EXPECT_EQ(badPull.out, "{\"error\":\"bad architecture \\\"../../x\\\"\",\"ok\":false}\n");
    auto badImport = kivrun({"import", "--store", store, "--file", archive, "--arch", "a/b"});
    EXPECT_EQ(badImport.out, "{\"error\":\"image architecture \\\"a/b\\\" cannot name an image\",\"ok\":false}\n");
    // Neither refused command leaves anything behind in the store's tmp folder.
    EXPECT_EQ(listDirOf(store + "/tmp"), "");

    auto missing = kivrun({"import", "--store", store});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "{\"error\":\"--store and --file are needed\",\"ok\":false}\n");
}

TEST_F(ImageCommands, PullOfAnArchiveReference) {
    std::string ref = "docker-archive:" + archive;
    auto first = kivrun({"pull", "--store", store, "--ref", ref});
    ASSERT_EQ(first.status, 0) << first.out;
    EXPECT_EQ(first.err, "");
    auto a = answer(first);
    EXPECT_EQ(keysOf(a), (std::vector<std::string>{"arch", "config", "digest", "id", "ms", "ok", "ref"}));
    // The second pull answers from the archive record: the archive is not even readable now.
    ASSERT_EQ(::chmod(archive.c_str(), 0), 0);
    // After chmod 0 and the rename, the archive can be neither read nor found. The second pull
    // must therefore answer from the record kept for the docker-archive reference.
    ASSERT_EQ(::rename(archive.c_str(), (archive + ".moved").c_str()), 0);
    auto second = kivrun({"pull", "--store", store, "--ref", ref});
    ASSERT_EQ(second.status, 0) << second.out;
    EXPECT_EQ(answer(second)["id"], a["id"]);
    EXPECT_EQ(answer(kivrun({"image", "--store", store, "--ref", ref}))["id"], a["id"]);
    // The same path under oci-archive is another reference with no record, and the file is gone,
    // so this pull fails.
    auto other = kivrun({"pull", "--store", store, "--ref", "oci-archive:" + archive});
    EXPECT_EQ(other.status, 1);
}

TEST_F(ImageCommands, RemoveImage) {
    std::string id = answer(kivrun({"import", "--store", store, "--file", archive}))["id"];
    // Users: one recorded sandbox, one stale record, one sandbox found only through --kives.
    std::string kives = dir / "kives";
    // a is found only by scanning kives and b only through its record. stale has a record, but its
    // image.id is rewritten below to name another image.
    std::string a = kives + "/a", stale = kives + "/stale", b = dir / "elsewhere/b";
    ASSERT_TRUE(recordImageUse(store, b, id));
    ASSERT_TRUE(recordImageUse(store, stale, id));
    ASSERT_TRUE(kiv::writeFileAtomic(stale + "/image.id", "other-amd64\n", 0644));
    ASSERT_EQ(::mkdir(a.c_str(), 0755), 0);
    ASSERT_TRUE(kiv::writeFileAtomic(a + "/image.id", id + "\n", 0644));
    std::string staleRecord = store + "/refs/" + id + "/" + kivRefName(stale);
    ASSERT_TRUE(exists(staleRecord));

    // The empty --kives is skipped rather than read as some folder.
    auto inUse = kivrun({"rmimage", "--store", store, "--id", id, "--kives", kives, "--kives", ""});
    EXPECT_EQ(inUse.status, 0);
    auto u = answer(inUse);
    EXPECT_EQ(keysOf(u), (std::vector<std::string>{"id", "in_use", "kives", "ok"}));
    std::vector<std::string> users = u["kives"];
    std::vector<std::string> want{a, b};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(users, want);
    // Answering rmimage deleted the stale record, and the image in use stays.
    EXPECT_FALSE(exists(staleRecord));
    EXPECT_TRUE(exists(store + "/images/" + id));

    // Without --kives only the recorded one counts.
    EXPECT_EQ(answer(kivrun({"rmimage", "--store", store, "--id", id}))["kives"], json({b}));
    // Switching b to another image unlinks its record under the old id, so no user is left.
    ASSERT_TRUE(recordImageUse(store, b, "another-amd64"));
    EXPECT_FALSE(exists(store + "/refs/" + id + "/" + kivRefName(b)));

    auto removed = kivrun({"rmimage", "--store", store, "--id", id});
    EXPECT_EQ(removed.status, 0);
    EXPECT_EQ(removed.out, "{\"ok\":true,\"removed\":\"" + id + "\"}\n");
    EXPECT_FALSE(exists(store + "/images/" + id));
    EXPECT_FALSE(exists(store + "/refs/" + id));
    // Removing an id that is already absent still succeeds.
    EXPECT_EQ(kivrun({"rmimage", "--store", store, "--id", id}).status, 0);  // absent: removed as well

    // Every rejected id, the empty one too, gives the same error with status 1.
    for (const char* bad : {"../x", "a.b", "a/b", ""}) {
        auto r = kivrun({"rmimage", "--store", store, "--id", bad});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "{\"error\":\"--store and a plain --id are needed\",\"ok\":false}\n");
    }
}

// As a plain user, an imported mode 000 folder keeps its mode and gets the user as owner, and
// rmimage can still delete it.
TEST_F(ImageCommands, PlainUserImportsAndRemoves) {
    auto user = ensureUser("kivtest-images", false);
    ASSERT_TRUE(user.ok);
    std::string bin = publicKivrun(dir);
    ASSERT_FALSE(bin.empty());
    // The user must own the temporary folder to create the store in it.
    ASSERT_EQ(::chown(dir.path().c_str(), user.uid, user.gid), 0);
    auto setup = [&] { becomeUserOrExit(user); };
    auto imp = runProgram({bin, "import", "--store", store, "--file", archive}, nullptr, setup);
    ASSERT_EQ(imp.status, 0) << imp.out << imp.err;
    std::string id = answer(imp)["id"];
    struct stat st;
    ASSERT_EQ(::lstat((store + "/images/" + id + "/rootfs/locked").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0u);
    EXPECT_EQ(st.st_uid, user.uid);
    auto rm = runProgram({bin, "rmimage", "--store", store, "--id", id}, nullptr, setup);
    EXPECT_EQ(rm.status, 0) << rm.out;
    EXPECT_FALSE(exists(store + "/images/" + id));
}

}  // namespace
}  // namespace kivrun
