/*
 * Tests Store against a real temporary folder. It covers the image.json text and its round trip,
 * image id and tag file naming, lookup through tag and archive records, colliding commits, locks
 * across processes, and the tmp/ sweep. Several tests fork children to act as a second builder or
 * lock holder, ordering the steps with marker files or a pipe. Tests also check the modes of the
 * folders and files the store makes.
 */
#include "oci/store.h"

#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>

#include <gtest/gtest.h>

#include "common/fs.h"
#include "tests/support/oci_fixture.h"

namespace kiv::oci {
namespace {

using namespace testfix;

// Well-formed digests whose content does not matter; their first 32 digits give predictable image
// ids.
const std::string kDigestA = "sha256:" + std::string(64, 'a');
const std::string kDigestB = "sha256:" + std::string(64, 'b');

bool exists(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

// Has one layer with a platform and one without, and an env entry with "<", ">" and "&" to show
// they are written unescaped.
Image sample() {
    Image img;
    img.Ref = "127.0.0.1:5000/test/busybox:1.0";
    img.digest = kDigestA;
    img.Manifest = kDigestB;
    img.Config = kDigestB;
    img.arch = "amd64";
    img.layers = std::vector<Descriptor>{
        {"application/vnd.oci.image.layer.v1.tar+gzip", kDigestB, 123, std::nullopt},
        {"application/vnd.oci.image.layer.v1.tar", kDigestA, 0, Platform{"linux", "arm64", "v8"}}};
    img.env = std::vector<std::string>{"PATH=/bin", "A=<b>&"};
    img.labels = {{"k", "v"}};
    return img;
}

// Builds an image folder in tmp/ with a root file system and commits it.
Result<> build(const Store& s, const std::string& id, const Image& img, const std::string& marker) {
    // Without keep(), a failed commit leaves tmp to the TmpFolder destructor, which removes the
    // folder.
    auto tmp = s.tmpDir();
    if (!tmp) return std::unexpected(tmp.error());
    ::mkdir((tmp->path() + "/rootfs").c_str(), 0755);
    (void)writeFileAtomic(tmp->path() + "/rootfs/marker", marker, 0644);
    if (auto r = s.commit(tmp->path(), id, img); !r) return r;
    // After commit, the folder has been renamed or removed, so the destructor must not remove that
    // path.
    tmp->keep();
    return {};
}

TEST(Store, ImageFileForm) {
    EXPECT_EQ(imageFileText(sample()),
              R"({
  "ref": "127.0.0.1:5000/test/busybox:1.0",
  "digest": "sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
  "manifest": "sha256:bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
  "config": "sha256:bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
  "arch": "amd64",
  "layers": [
    {
      "mediaType": "application/vnd.oci.image.layer.v1.tar+gzip",
      "digest": "sha256:bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
      "size": 123
    },
    {
      "mediaType": "application/vnd.oci.image.layer.v1.tar",
      "digest": "sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "size": 0,
      "platform": {
        "os": "linux",
        "architecture": "arm64",
        "variant": "v8"
      }
    }
  ],
  "env": [
    "PATH=/bin",
    "A=<b>&"
  ],
  "labels": {
    "k": "v"
  }
}
)");
    // An unset layers list prints null, an env set to an empty vector prints [], and empty labels
    // are left out.
    Image bare;
    bare.env = std::vector<std::string>{};
    EXPECT_EQ(imageFileText(bare), R"({
  "ref": "",
  "digest": "",
  "manifest": "",
  "config": "",
  "arch": "",
  "layers": null,
  "env": []
}
)");
    // Parsing and writing again must reproduce the same text.
    auto back = parseImage(imageFileText(sample()));
    ASSERT_TRUE(back);
    EXPECT_EQ(imageFileText(*back), imageFileText(sample()));
}

TEST(Store, IDsAndTagFiles) {
    // The "sha256:" prefix is optional, and "x86_64" is written as amd64.
    EXPECT_EQ(imageID(kDigestA, "x86_64"), std::string(32, 'a') + "-amd64");
    EXPECT_EQ(imageID(std::string(64, 'b'), "arm64"), std::string(32, 'b') + "-arm64");
    Store s{"/s", nullptr};
    auto r = parseRef("busybox");
    ASSERT_TRUE(r);
    EXPECT_EQ(s.tagFile("amd64", *r), s.tagFile("x86_64", *r));
    EXPECT_NE(s.tagFile("amd64", *r), s.tagFile("arm64", *r));
    // The short name and its fully spelled-out form lead to the same tag file.
    EXPECT_EQ(s.tagFile("amd64", *r), s.tagFile("amd64", *parseRef("docker.io/library/busybox:latest")));
    std::string f = s.tagFile("amd64", *r);
    // The name under tags/ is the 24 hex digits of key24.
    EXPECT_EQ(f.size(), std::string("/s/tags/").size() + 24);
    EXPECT_EQ(s.archiveFile("docker-archive:/a.tar"), s.archiveFile("docker-archive:/a.tar"));
    EXPECT_NE(s.archiveFile("docker-archive:/a.tar"), s.archiveFile("docker-archive:/b/../a.tar"));
    EXPECT_TRUE(s.archiveFile("oci-archive:/x").starts_with("/s/tags/archive-"));
}

TEST(Store, LookupFindAndTags) {
    TempDir t;
    Store s{t / "store", nullptr};
    std::string id = imageID(kDigestA, "amd64");
    ASSERT_TRUE(build(s, id, sample(), "one"));
    ASSERT_TRUE(s.lookup(id));
    EXPECT_EQ(s.lookup(id)->Ref, sample().Ref);

    auto ref = *parseRef("127.0.0.1:5000/test/busybox:1.0");
    // The image is stored but has no tag record yet, so the tag lookup misses.
    EXPECT_FALSE(s.find("amd64", ref).first);
    // Written under "x86_64" and read under "amd64", which are the same arch after archOf.
    ASSERT_TRUE(s.rememberTag("x86_64", id, ref));
    auto [img, got] = s.find("amd64", ref);
    ASSERT_TRUE(img);
    EXPECT_EQ(got, id);
    EXPECT_FALSE(s.find("arm64", ref).first);

    // Blanks around the id, with or without the newline.
    ASSERT_TRUE(writeFileAtomic(s.tagFile("amd64", ref), "  " + id + " \t ", 0600));
    // Surrounding blanks and tabs are trimmed even without a final newline.
    EXPECT_EQ(s.find("amd64", ref).second, id);

    // A reference with a digest is found through its id alone and writes no tag file.
    auto byDigest = *parseRef("127.0.0.1:5000/test/other@" + kDigestA);
    EXPECT_EQ(s.find("x86_64", byDigest).second, id);
    // Succeeds but writes nothing, as the next check shows.
    ASSERT_TRUE(s.rememberTag("amd64", id, byDigest));
    EXPECT_FALSE(exists(s.tagFile("amd64", byDigest)));

    ASSERT_TRUE(s.rememberArchive("docker-archive:/x.tar", id));
    EXPECT_EQ(s.findArchive("docker-archive:/x.tar").second, id);
    EXPECT_FALSE(s.findArchive("docker-archive:/y.tar").first);
    struct stat st;
    ASSERT_EQ(::stat((t / "store/tags").c_str(), &st), 0);
    // tags/ and its records are private: 0700 and 0600.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(s.archiveFile("docker-archive:/x.tar").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(*readFile(s.archiveFile("docker-archive:/x.tar")), id + "\n");

    // A folder whose rootfs is missing or whose record is not JSON is a miss, and so is its tag.
    ASSERT_EQ(sh("mv " + s.RootFS(id) + " " + t / "gone").status, 0);
    EXPECT_FALSE(s.lookup(id));
    EXPECT_FALSE(s.find("amd64", ref).first);
    ASSERT_EQ(sh("mv " + t / "gone" + " " + s.RootFS(id)).status, 0);
    ASSERT_TRUE(s.lookup(id));
    ASSERT_TRUE(writeFileAtomic(s.imageDir(id) + "/image.json", "{not json", 0644));
    EXPECT_FALSE(s.lookup(id));
    // A path-like id is refused before any file is read.
    EXPECT_FALSE(s.lookup("../" + id));
}

TEST(Store, CommitOntoExistingImageKeepsIt) {
    TempDir t;
    Store s{t / "store", nullptr};
    std::string id = imageID(kDigestA, "amd64");
    ASSERT_TRUE(build(s, id, sample(), "first"));
    Image other = sample();
    other.Ref = "second";
    // The second build commits onto an existing id: the first image and its marker stay, and the
    // second folder is removed.
    ASSERT_TRUE(build(s, id, other, "second"));
    EXPECT_EQ(s.lookup(id)->Ref, sample().Ref);
    EXPECT_EQ(*readFile(s.RootFS(id) + "/marker"), "first");
    EXPECT_EQ(sh("ls -A " + t / "store/tmp").out, "");
    struct stat st;
    ASSERT_EQ(::stat(s.imageDir(id).c_str(), &st), 0);
    // The image folder keeps the 0700 mode tmpDir gave it, since the rename moves the folder
    // unchanged.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((s.imageDir(id) + "/image.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(Store, RacingCommitsAllSucceed) {
    TempDir t;
    Store s{t / "store", nullptr};
    std::string id = imageID(kDigestB, "amd64");
    std::vector<pid_t> kids;
    // Eight processes commit the same id at once. Each must succeed, either by renaming first or
    // by finding the image there and removing its own folder.
    for (int i = 0; i < 8; i++) {
        pid_t p = ::fork();
        if (p == 0) ::_exit(build(s, id, sample(), std::to_string(i)) ? 0 : 1);
        kids.push_back(p);
    }
    for (pid_t p : kids) {
        int st = 0;
        ::waitpid(p, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    EXPECT_TRUE(s.lookup(id));
    // No process may leave a folder behind in tmp/.
    EXPECT_EQ(sh("ls -A " + t / "store/tmp").out, "");
}

TEST(Store, LockMakesASecondProcessWait) {
    TempDir t;
    Store s{t / "store", nullptr};
    std::string id = imageID(kDigestA, "amd64");
    std::string held = t / "held", released = t / "released";
    pid_t p = ::fork();
    if (p == 0) {
        // The child takes the lock and keeps it for 400 ms, writing "released" just before letting
        // go.
        auto l = s.lock(id);
        if (!l) ::_exit(1);
        (void)writeFileAtomic(held, "", 0644);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        (void)writeFileAtomic(released, "", 0644);
        l->unlock();
        ::_exit(0);
    }
    while (!exists(held)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The parent locks only after "held" appears. Finding "released" once it holds the lock shows
    // that it waited.
    auto l = s.lock(id);
    ASSERT_TRUE(l);
    EXPECT_TRUE(exists(released));
    l->unlock();
    int st = 0;
    ::waitpid(p, &st, 0);
    EXPECT_EQ(WEXITSTATUS(st), 0);
    struct stat ls;
    ASSERT_EQ(::stat((t / "store/locks/" + id + ".lock").c_str(), &ls), 0);
    EXPECT_EQ(ls.st_mode & 0777, 0600u);
    // Lock names are checked like image ids.
    EXPECT_FALSE(s.lock("../x"));
}

TEST(Store, LockIsNotInheritedByChildren) {
    TempDir t;
    Store s{t / "store", nullptr};
    std::string id = imageID(kDigestA, "amd64");
    auto l = s.lock(id);
    ASSERT_TRUE(l);
    // A program started while the lock is held must not keep it after the holder lets go.
    pid_t p = ::fork();
    if (p == 0) {
        ::execl("/bin/sleep", "sleep", "3", (char*)nullptr);
        ::_exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    l->unlock();
    auto r = sh("flock -n " + t / "store/locks/" + id + ".lock true");
    EXPECT_EQ(r.status, 0) << r.out;
    ::kill(p, SIGKILL);
    ::waitpid(p, nullptr, 0);
}

TEST(Store, TmpDirs) {
    TempDir t;
    Store s{t / "store", nullptr};
    auto a = s.tmpDir(), b = s.tmpDir();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->path(), b->path());
    // The name is 12 lower-case hex digits, from six random bytes.
    auto name = a->path().substr(a->path().rfind('/') + 1);
    EXPECT_EQ(name.size(), 12u);
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos);
    struct stat st;
    ASSERT_EQ(::stat(a->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // What a killed builder left (no lock held) goes, locked folders of live builders stay, and a
    // folder is removed when its holder lets it go uncommitted.
    std::string stale = t / "store/tmp/0123456789ab";
    ASSERT_EQ(sh("mkdir -p " + stale + "/rootfs/etc/locked && touch " + stale + "/rootfs/etc/f && chmod 000 " +
                 stale + "/rootfs/etc/locked " + stale + "/rootfs")
                  .status,
              0);
    std::string other = t / "store/tmp/ba9876543210";
    ::mkdir(other.c_str(), 0700);
    // A builder in another process, holding its folder's lock.
    int ready[2];
    // The pipe makes the parent wait until the child holds the lock on other.
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    pid_t holderPid = ::fork();
    if (holderPid == 0) {
        int fd = ::open(other.c_str(), O_RDONLY | O_DIRECTORY);
        ::flock(fd, LOCK_EX);
        (void)!::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    // Removes stale, but keeps a and b, which this process holds, and other, which the child
    // holds.
    s.removeStaleTmp();
    EXPECT_FALSE(exists(stale));
    EXPECT_TRUE(exists(a->path()));
    EXPECT_TRUE(exists(b->path()));
    EXPECT_TRUE(exists(other));
    ::kill(holderPid, SIGKILL);
    ::waitpid(holderPid, nullptr, 0);
    std::string bPath = b->path();
    // Replacing the value destroys the TmpFolder, and the uncommitted folder goes with it.
    b = std::unexpected(Error("gone"));
    EXPECT_FALSE(exists(bPath));
    // other, no longer locked, is now taken as stale, while a stays.
    s.removeStaleTmp();
    EXPECT_FALSE(exists(other));
    EXPECT_TRUE(exists(a->path()));
}

}  // namespace
}  // namespace kiv::oci
