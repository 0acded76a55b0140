// Our unpacker against umoci's on the same OCI layouts: the trees must be the same.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/fs.h"
#include "oci/layer.h"
#include "tests/support/oci_fixture.h"

namespace kiv::oci {
namespace {

using namespace testfix;

// A busybox image and a layered image with links, hard links, long and non-ASCII names, odd modes,
// owners, a FIFO, deletions (whiteouts) and replacements.
constexpr const char* kBuildLayout = R"SH(
set -e
L=$T/layout
umoci init --layout $L
umoci new --image $L:bb
umoci unpack --image $L:bb $T/b1
mkdir -p $T/b1/rootfs/bin $T/b1/rootfs/etc
cp /bin/busybox $T/b1/rootfs/bin/busybox
for a in sh ls cat echo mkdir; do ln -s busybox $T/b1/rootfs/bin/$a; done
echo 'root:x:0:0:root:/root:/bin/sh' > $T/b1/rootfs/etc/passwd
umoci repack --image $L:bb $T/b1

umoci unpack --image $L:bb $T/b2
R=$T/b2/rootfs
mkdir -p $R/usr/share/doc $R/etc/ro $R/srv/locked/inner $R/old/sub
head -c 3000000 /bin/busybox > $R/usr/big
printf hi > $R/etc/hello
ln $R/etc/hello $R/etc/hello-hard
ln -s /etc/hello $R/etc/abs-link
ln -s ../etc $R/usr/rel-link
long=$(printf 'n%.0s' $(seq 1 120))
mkdir -p $R/deep/$long/$long
echo x > $R/deep/$long/$long/$long.txt
echo u > "$R/usr/ünïcode name"
printf su > $R/usr/su; chown 1000:1000 $R/usr/su; chmod 4755 $R/usr/su
printf sg > $R/usr/sg; chmod 2711 $R/usr/sg
mkdir $R/tmpdir; chmod 1777 $R/tmpdir
touch $R/etc/ro/file; chmod 0555 $R/etc/ro
touch $R/old/a $R/old/b $R/old/sub/c
touch $R/srv/locked/inner/f
chown -R 1000:1001 $R/srv
chmod 000 $R/srv/locked/inner
mkfifo -m 0640 $R/srv/fifo
mkfifo -m 0620 $R/srv/fifo-w
umoci repack --image $L:big $T/b2

umoci unpack --image $L:big $T/b3
R=$T/b3/rootfs
rm -rf $R/old $R/etc/hello-hard $R/usr/rel-link
echo changed > $R/etc/hello
mkdir $R/usr/rel-link; echo f > $R/usr/rel-link/f
rm $R/bin/ls; mkdir $R/bin/ls
rm -rf $R/usr/share/doc; echo now-a-file > $R/usr/share/doc
umoci repack --image $L:big $T/b3
chmod -R a+rX $L
)SH";

// SetUpTestSuite builds one OCI layout for every test in the suite; each test unpacks a tag with
// umoci and with unpackFiles, as root or as a plain user, and compares listings of the two trees.
class UnpackCompare : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Static and on the heap so the layout outlives each test and is removed once, in
        // TearDownTestSuite.
        dir = new TempDir;
        // The script sees the temp dir as $T; set -e makes any failing step fail the setup, and
        // its final chmod lets the plain-user tests read the layout.
        auto r = sh("T=" + shellQuote(dir->path()) + "\n" + kBuildLayout);
        ASSERT_EQ(r.status, 0) << r.out;
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }

    // The layer blob files of a tag, lowest first.
    static std::vector<std::string> layers(const std::string& tag) {
        // The manifest is found by the ref.name annotation in index.json; if several match, the
        // last one wins.
        std::string L = *dir / "layout";
        auto index = nlohmann::json::parse(*readFile(L + "/index.json"));
        std::string digest;
        for (auto& m : index["manifests"])
            if (m["annotations"]["org.opencontainers.image.ref.name"] == tag) digest = m["digest"];
        // Digests read "sha256:<hex>"; dropping that seven-character prefix gives the blob's file
        // name.
        auto blob = [&](const std::string& d) { return L + "/blobs/sha256/" + d.substr(7); };
        auto manifest = nlohmann::json::parse(*readFile(blob(digest)));
        std::vector<std::string> out;
        // Manifest order is kept, lowest layer first.
        for (auto& l : manifest["layers"]) out.push_back(blob(l["digest"]));
        return out;
    }

    void compare(const std::string& tag, bool asRoot) {
        const auto& user = plainUser();
        ASSERT_TRUE(user.ok);
        TempDir t;
        std::string theirs = t / "umoci", ours = t / "ours";
        std::string L = *dir / "layout";
        // Root run: umoci unpack without --rootless, and unpackFiles with its flag set.
        if (asRoot) {
            auto r = sh("umoci unpack --image " + L + ":" + tag + " " + theirs);
            ASSERT_EQ(r.status, 0) << r.out;
            auto ok = unpackFiles(ours, layers(tag), true);
            ASSERT_TRUE(ok) << ok.error().msg;
        } else {
            // The plain user must own the temp dir to create both trees in it.
            sh("chown " + user.name + " " + t.path());
            // setpriv switches to the plain user's ids with no supplementary groups, and HOME
            // points into the temp dir.
            auto r = sh("cd " + t.path() + " && setpriv --reuid=" + std::to_string(user.uid) +
                        " --regid=" + std::to_string(user.gid) + " --clear-groups env HOME=" + t.path() +
                        " umoci unpack --rootless --image " + L + ":" + tag + " " + theirs);
            ASSERT_EQ(r.status, 0) << r.out;
            auto files = layers(tag);
            // asUser hands back only an int, so the error text travels through this file into the
            // failure message.
            std::string err = t / "err";
            int rc = asUser(user.uid, user.gid, [&] {
                auto ok = unpackFiles(ours, files, false);
                if (!ok) (void)writeFileAtomic(err, ok.error().msg, 0644);
                return ok ? 0 : 1;
            });
            ASSERT_EQ(rc, 0) << *readFile(err);
        }
        // Both trees are listed the same way, and the asRoot flag goes to listing too.
        std::string want = listing(theirs + "/rootfs", asRoot);
        std::string got = listing(ours, asRoot);
        // Keeps two empty listings from passing as equal.
        EXPECT_FALSE(got.empty());
        EXPECT_EQ(got, want);
    }

    static TempDir* dir;
};
TempDir* UnpackCompare::dir = nullptr;

TEST_F(UnpackCompare, BusyboxAsRoot) { compare("bb", true); }
TEST_F(UnpackCompare, BusyboxAsPlainUser) { compare("bb", false); }
TEST_F(UnpackCompare, LayeredAsRoot) { compare("big", true); }
TEST_F(UnpackCompare, LayeredAsPlainUser) { compare("big", false); }

}  // namespace
}  // namespace kiv::oci
