/*
 * Integration tests for Store::Import over real archives, built once per suite by a shell script
 * that needs umoci, skopeo, gzip, tar and python3. Each test gets its own work folder and store.
 * The ok and bad helpers import a file and check that the store's tmp/ is empty afterwards, and
 * bad also checks that no image was stored. The layout import is the reference tree that the
 * docker-save and plain archives must reproduce. Other tests alter copies of the layout or write
 * small archives with pyTar to reach each failure path, and the damage cases run in a forked child
 * under a time limit.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/fs.h"
#include "oci/store.h"
#include "tests/support/oci_fixture.h"

namespace kiv::oci {
namespace {

using namespace testfix;

// A two-layer busybox image (the second layer deletes and adds), as an OCI layout, an oci-archive, a
// docker-archive (plain and gzipped) and a plain gzipped root file system.
constexpr const char* kBuildArchives = R"SH(
set -e
L=$T/layout
umoci init --layout $L
umoci new --image $L:bb
umoci unpack --image $L:bb $T/b1
mkdir -p $T/b1/rootfs/bin $T/b1/rootfs/etc
cp /bin/busybox $T/b1/rootfs/bin/busybox
for a in sh ls cat; do ln -s busybox $T/b1/rootfs/bin/$a; done
echo gone > $T/b1/rootfs/etc/old
umoci repack --image $L:bb $T/b1
umoci unpack --image $L:bb $T/b2
rm $T/b2/rootfs/etc/old; echo new > $T/b2/rootfs/etc/new; mkdir -m 0700 $T/b2/rootfs/priv
umoci repack --image $L:bb $T/b2
umoci config --image $L:bb --config.env A=1 --config.workingdir /w --config.user 1:2 --config.label k=v
skopeo copy -q oci:$L:bb oci-archive:$T/oci.tar
skopeo copy -q oci:$L:bb docker-archive:$T/docker.tar:test/bb:1.0
gzip -c $T/docker.tar > $T/docker.tar.gz
mkdir $T/p; echo x > $T/p/x; tar -C $T/p -czf $T/plain.tar.gz .
chmod -R a+rX $T
)SH";

class Import : public ::testing::Test {
protected:
    // Builds the archives once into a suite-wide folder, with T quoted into the script's first
    // line; a failing build stops the suite.
    static void SetUpTestSuite() {
        dir = new TempDir;
        auto r = sh("T=" + shellQuote(dir->path()) + "\n" + kBuildArchives);
        ASSERT_EQ(r.status, 0) << r.out;
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    // Paths into the suite folder, which all tests share and only read.
    static std::string path(const std::string& name) { return *dir / name; }
    static nlohmann::json layoutJSON(const std::string& rel) {
        return nlohmann::json::parse(*readFile(path("layout/" + rel)));
    }

    // The store lives in the per-test work folder, so tests do not see each other's images.
    void SetUp() override { store.dir = work.path() + "/store"; }

    // Imports and expects success.
    std::pair<Image, std::string> ok(const std::string& file, const std::string& ref = "", const std::string& arch = "amd64") {
        auto r = store.Import(file, ref, arch, true);
        EXPECT_TRUE(r) << (r ? "" : r.error().msg);
        EXPECT_EQ(sh("ls -A " + store.dir + "/tmp").out, "");
        return r ? *r : std::pair<Image, std::string>{};
    }
    // Imports and expects the failure text; tmp/ is left empty.
    void bad(const std::string& file, const std::string& want) {
        auto r = store.Import(file, "", "amd64", true);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().msg, want);
        EXPECT_EQ(sh("ls -A " + store.dir + "/tmp").out, "");
        EXPECT_EQ(sh("ls -A " + store.dir + "/images 2>/dev/null").out, "");
    }
    // A tar of a changed copy of the layout.
    std::string alteredLayout(const std::string& name, const std::string& change) {
        // The altered tar is uncompressed, and it still takes the layout path because detection
        // looks for index.json.
        std::string L = work / name;
        auto r = sh("cp -a " + path("layout") + " " + L + " && cd " + L + " && " + change + " && tar -cf " + L +
                    ".tar -C " + L + " .");
        EXPECT_EQ(r.status, 0) << r.out;
        return L + ".tar";
    }

    static TempDir* dir;
    TempDir work;
    Store store;
};
TempDir* Import::dir = nullptr;

TEST_F(Import, EveryKindGivesTheSameTree) {
    // The layout imported is the reference; the other kinds must give the same tree.
    auto index = layoutJSON("index.json");
    // Digest strings are "sha256:" followed by hex, so substr(7) gives the blob file name.
    std::string manifestDigest = index["manifests"][0]["digest"];
    auto manifest = layoutJSON("blobs/sha256/" + manifestDigest.substr(7));
    std::string configDigest = manifest["config"]["digest"];

    auto [oci, ociID] = ok(path("oci.tar"));
    // The listing includes mode bits, so priv's 0700 shows. etc/old must be gone, which proves the
    // second layer's deletion was applied.
    std::string want = listing(store.RootFS(ociID), true);
    EXPECT_NE(want.find("priv\td\t0700"), std::string::npos) << want;
    EXPECT_EQ(want.find("etc/old"), std::string::npos) << want;
    std::string plainFile = work / "plain.tar.gz";
    // Tars the imported tree with numeric owners to make a plain archive whose import must give
    // the same listing.
    ASSERT_EQ(sh("tar -C " + store.RootFS(ociID) + " --numeric-owner -czf " + plainFile + " .").status, 0);
    EXPECT_EQ(oci.Ref, "");
    // For a layout, the digest and Manifest are both the index's manifest digest, and Config is
    // the configuration's digest.
    EXPECT_EQ(oci.digest, manifestDigest);
    EXPECT_EQ(oci.Manifest, manifestDigest);
    EXPECT_EQ(oci.Config, configDigest);
    EXPECT_EQ(oci.arch, "amd64");
    ASSERT_TRUE(oci.layers);
    EXPECT_EQ(oci.layers->size(), 2u);
    EXPECT_EQ(oci.env, std::vector<std::string>{"A=1"});
    EXPECT_EQ(oci.workDir, "/w");
    EXPECT_EQ(oci.user, "1:2");
    EXPECT_EQ(oci.labels, (std::map<std::string, std::string>{{"k", "v"}}));
    EXPECT_EQ(ociID, imageID(manifestDigest, "amd64"));

    for (const char* name : {"docker.tar", "docker.tar.gz"}) {
        SCOPED_TRACE(name);
        // The expected digest is the SHA-256 of the configuration member named in manifest.json,
        // computed outside the importer. Both passes read the uncompressed archive, since the
        // gzipped one holds the same members.
        auto cfgName = sh("tar -xOf " + path("docker.tar") + " manifest.json | python3 -c 'import json,sys; print(json.load(sys.stdin)[0][\"Config\"])'");
        auto cfgHash = sh("tar -xOf " + path("docker.tar") + " " + cfgName.out.substr(0, cfgName.out.size() - 1) +
                          " | sha256sum | cut -c1-64");
        std::string digest = "sha256:" + cfgHash.out.substr(0, 64);
        auto [img, id] = ok(path(name));
        EXPECT_EQ(listing(store.RootFS(id), true), want);
        EXPECT_EQ(img.digest, digest);
        EXPECT_EQ(img.Manifest, digest);
        EXPECT_EQ(img.Config, digest);
        // Only containment is checked for the ref.
        EXPECT_NE(img.Ref.find("test/bb:1.0"), std::string::npos) << img.Ref;
        ASSERT_TRUE(img.layers);
        ASSERT_EQ(img.layers->size(), 2u);
        EXPECT_EQ((*img.layers)[0].mediaType, "application/vnd.docker.image.rootfs.diff.tar");
        EXPECT_EQ((*img.layers)[0].digest, "");
        EXPECT_EQ(img.env, std::vector<std::string>{"A=1"});
    }

    // A separate store; assigning it to store afterwards makes RootFS and imageDir read from it.
    Store second{work / "second", nullptr};
    auto plainResult = second.Import(plainFile, "", "x86_64", true);
    ASSERT_TRUE(plainResult) << plainResult.error().msg;
    auto [plain, plainID] = *plainResult;
    store = second;
    EXPECT_EQ(listing(store.RootFS(plainID), true), want);
    // A plain import's digest is the hash of the gzipped file itself, and its ID is the first 32
    // hex digits plus the architecture. "x86_64" was passed, but "amd64" is stored.
    std::string fileHash = sh("sha256sum " + plainFile + " | cut -c1-64").out.substr(0, 64);
    EXPECT_EQ(plain.digest, "sha256:" + fileHash);
    EXPECT_EQ(plain.Manifest, plain.digest);
    EXPECT_EQ(plain.Config, plain.digest);
    EXPECT_EQ(plain.arch, "amd64");
    EXPECT_EQ(plainID, fileHash.substr(0, 32) + "-amd64");
    EXPECT_EQ(plain.env, std::vector<std::string>{"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"});
    EXPECT_FALSE(plain.layers);
    EXPECT_EQ(plain.Ref, "");
    // The record on disk must match imageFileText byte for byte.
    EXPECT_EQ(*readFile(store.imageDir(plainID) + "/image.json"), imageFileText(plain));
}

TEST_F(Import, ReimportReturnsTheStoredRecord) {
    // The first import writes a tag file holding the ID and a newline.
    auto [first, id] = ok(path("plain.tar.gz"), "example.com/a:1");
    auto tagFile = store.tagFile("amd64", *parseRef("example.com/a:1"));
    EXPECT_EQ(*readFile(tagFile), id + "\n");
    // The same file with another ref gives the same ID and the stored record with the first ref,
    // and there is still only one tag.
    auto [again, id2] = ok(path("plain.tar.gz"), "example.com/b:2");
    EXPECT_EQ(id2, id);
    EXPECT_EQ(again.Ref, "example.com/a:1");
    EXPECT_EQ(sh("ls " + store.dir + "/tags | wc -l").out, "1\n");
    // A reference that does not parse is kept in the record but gets no tag file.
    Store other{work / "other", nullptr};
    // The uppercase reference does not parse, yet Import still succeeds.
    auto r = other.Import(path("plain.tar.gz"), "Upper/Case", "amd64", true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first.Ref, "Upper/Case");
    EXPECT_EQ(sh("ls -A " + other.dir + "/tags 2>/dev/null").out, "");
}

TEST_F(Import, LayoutFailures) {
    auto index = layoutJSON("index.json");
    std::string manifestDigest = index["manifests"][0]["digest"];
    auto manifest = layoutJSON("blobs/sha256/" + manifestDigest.substr(7));
    std::string layer = manifest["layers"][1]["digest"];
    std::string hex = layer.substr(7);

    // One byte appended to the second layer's blob gives a digest mismatch whose text has no layer
    // label in front.
    bad(alteredLayout("altered", "printf x >> blobs/sha256/" + hex),
        "digest mismatch: want " + layer + ", got sha256:" +
            sh("{ cat " + path("layout/blobs/sha256/" + hex) + "; printf x; } | sha256sum")
                .out.substr(0, 64));
    bad(alteredLayout("missing", "rm blobs/sha256/" + hex), "blobs/sha256/" + hex + ": not in the archive");
    // The index is pointed at "sha256:abc". Without that blob, the read fails with ENOENT's text.
    // With a copy of the manifest under that name, the import gets through and fails only at the
    // digest check.
    std::string shortIndex = "python3 -c 'import json; i=json.load(open(\"index.json\")); i[\"manifests\"][0][\"digest\"]=\"sha256:abc\"; json.dump(i, open(\"index.json\",\"w\"))'";
    bad(alteredLayout("short", shortIndex), "file does not exist");
    bad(alteredLayout("shortpresent", shortIndex + " && cp blobs/sha256/" + manifestDigest.substr(7) + " blobs/sha256/abc"),
        "bad digest \"sha256:abc\"");
}

TEST_F(Import, NestedIndexPicksLinuxAmd64) {
    auto index = layoutJSON("index.json");
    std::string manifestDigest = index["manifests"][0]["digest"];
    // A nested index: an arm64 entry (missing blob, never read) first, then amd64.
    nlohmann::json nested = {
        {"schemaVersion", 2},
        {"mediaType", "application/vnd.oci.image.index.v1+json"},
        {"manifests",
         {{{"mediaType", "application/vnd.oci.image.manifest.v1+json"}, {"digest", "sha256:" + std::string(64, 'e')}, {"size", 1},
           {"platform", {{"os", "linux"}, {"architecture", "arm64"}}}},
          {{"mediaType", "application/vnd.oci.image.manifest.v1+json"}, {"digest", manifestDigest}, {"size", 1},
           {"platform", {{"os", "linux"}, {"architecture", "amd64"}}}}}}};
    std::string text = nested.dump();
    // The nested index is stored under its own hash, so the importer finds it by the digest the
    // top index lists.
    std::string nestedDigest = sha256Digest(text);
    ASSERT_TRUE(writeFileAtomic(work / "nested.json", text, 0644));
    nlohmann::json top = {{"schemaVersion", 2},
                          {"manifests", {{{"mediaType", "application/vnd.oci.image.index.v1+json"}, {"digest", nestedDigest}, {"size", text.size()}}}}};
    ASSERT_TRUE(writeFileAtomic(work / "top.json", top.dump(), 0644));
    auto file = alteredLayout("nested", "cp " + work / "nested.json" + " blobs/sha256/" + nestedDigest.substr(7) +
                                            " && cp " + work / "top.json" + " index.json");
    // The caller asks for arm64, yet the amd64 entry is picked.
    auto r = store.Import(file, "", "arm64", true);
    ASSERT_TRUE(r) << r.error().msg;
    // The digest is the top index's entry, which is the nested index; Manifest is the manifest
    // beneath it.
    EXPECT_EQ(r->first.digest, nestedDigest);
    EXPECT_EQ(r->first.Manifest, manifestDigest);
    EXPECT_EQ(r->second, imageID(nestedDigest, "amd64"));  // the configuration's architecture names it
}

TEST_F(Import, SaveArchiveLinkMembers) {
    std::string layer = work / "layer.tar";
    pyTar(layer, "f('hello', b'hi')");
    // make replaces the placeholders LAYER, OS and @L. The second save entry is never imported but
    // still has to be well formed.
    std::string body = R"PY(
import json
f('manifest.json', json.dumps([{"Config": "cfg.json", "RepoTags": ["x/y:1"], "Layers": [LAYER]},
                                {"Config": "other.json", "Layers": ["nothing.tar"]}]).encode())
f('cfg.json', json.dumps({"architecture": "amd64", "os": OS, "config": {"Env": ["A=1"]}}).encode())
f('blobs/layer.tar', open('@L', 'rb').read())
l('abc/layer.tar', '../blobs/layer.tar')
h('hard/layer.tar', 'blobs/layer.tar')
l('esc/layer.tar', '../../blobs/layer.tar')
l('abs/layer.tar', '/blobs/layer.tar')
)PY";
    auto make = [&](const std::string& name, const std::string& layerName, const std::string& os = "linux") {
        std::string b = body;
        b.replace(b.find("LAYER"), 5, "'" + layerName + "'");
        b.replace(b.find("OS"), 2, "'" + os + "'");
        b.replace(b.find("@L"), 2, layer);
        std::string out = work / name;
        pyTar(out, b);
        return out;
    };
    // A link member in a subfolder and one named from the archive root with a leading "./" must
    // both lead to blobs/layer.tar.
    for (const char* member : {"abc/layer.tar", "./hard/layer.tar"}) {
        SCOPED_TRACE(member);
        Store s{work / ("store-" + std::string(member).substr(0, 3)), nullptr};
        auto r = s.Import(make(std::string("save-") + member[0] + ".tar", member), "", "amd64", false);
        ASSERT_TRUE(r) << r.error().msg;
        EXPECT_EQ(*readFile(s.RootFS(r->second) + "/hello"), "hi");
        EXPECT_EQ(r->first.Ref, "x/y:1");
    }
    // esc's target, taken from "esc/", cleans to "../blobs/layer.tar", and abs's target is
    // absolute, so neither is followed.
    bad(make("esc.tar", "esc/layer.tar"), "esc/layer.tar: not a regular file in the archive");
    bad(make("abs.tar", "abs/layer.tar"), "abs/layer.tar: not a regular file in the archive");
    // A layer that is absent from the archive.
    bad(make("gone.tar", "gone/layer.tar"), "gone/layer.tar: not in the archive");
    // The configuration's os is checked, so a windows image fails and leaves nothing in the store.
    bad(make("win.tar", "abc/layer.tar", "windows"), "image is for windows, not linux");
}

TEST_F(Import, OddArchitecturesAndBadInput) {
    // An architecture that cannot be part of an ID fails, leaving tmp/ and images/ empty.
    auto r = store.Import(path("plain.tar.gz"), "", "../../x", true);
    ASSERT_FALSE(r);
    EXPECT_EQ(sh("ls -A " + store.dir + "/tmp").out, "");
    EXPECT_EQ(sh("ls -A " + store.dir + "/images 2>/dev/null").out, "");
    // A file starting with these six bytes must fail with the zstd message.
    ASSERT_TRUE(writeFileAtomic(work / "z.tar", std::string("\x28\xb5\x2f\xfd\x00\x00", 6), 0644));
    bad(work / "z.tar", "zstd image layers are not supported yet");
    // A missing path fails with the system's error text.
    auto missing = store.Import(work / "absent.tar", "", "amd64", true);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().msg.find("no such file or directory"), std::string::npos);
}

// Runs an import in a child process that may take at most 30 s: the error text, "ok", or "hung".
std::string importInChild(const Store& store, const std::string& file, const std::string& out) {
    // Forked so a hung import can be stopped: alarm kills the child with SIGALRM after 30 s, so it
    // does not exit normally and the parent reports "hung".
    pid_t p = ::fork();
    if (p == 0) {
        ::alarm(30);
        // The result goes through a file because the child shares no memory with the parent; _exit
        // ends the child without running the destructors or exit handlers it inherited from the
        // test process.
        auto r = store.Import(file, "", "amd64", true);
        (void)writeFileAtomic(out, r ? "ok" : r.error().msg, 0644);
        ::_exit(0);
    }
    int st = 0;
    ::waitpid(p, &st, 0);
    if (!WIFEXITED(st)) return "hung";
    auto text = readFile(out);
    return text ? *text : "";
}

// Damage in a compressed archive, a cut archive and files that are not archives fail the import with a
// text that says where; nothing stays in the store.
TEST_F(Import, DamagedArchivesFail) {
    // The last 8 bytes of a gzip member are its CRC and length, after the tar's end marker.
    auto flipTrailer = [&](const std::string& src, const std::string& name) {
        std::string f = work / name;
        // b[-8] is the first byte of the CRC, so flipping a bit there leaves the tar intact. gzip
        // -t must then fail, and the leading ! turns that failure into success.
        auto r = sh("cp " + path(src) + " " + f + " && python3 -c \"import sys; p=sys.argv[1]; b=bytearray(open(p,'rb').read()); "
                    "b[-8] ^= 1; open(p,'wb').write(b)\" " + f + " && ! gzip -t " + f);
        EXPECT_EQ(r.status, 0) << r.out;
        return f;
    };
    // A copy with one member moved to the end and cut in the middle of its data, so that every
    // look-up before it still succeeds.
    auto cut = [&](const std::string& src, const std::string& member, const std::string& name) {
        std::string f = work / name;
        std::string script = f + ".py";
        // The moved member is cut at half its data and placed after every other member. The
        // importer therefore finds all members and fails only while reading that layer's content.
        EXPECT_TRUE(writeFileAtomic(script, R"PY(
import sys, tarfile
src, name, out = sys.argv[1:4]
t = tarfile.open(src)
o = tarfile.open(out, 'w', format=tarfile.PAX_FORMAT)
for m in t.getmembers():
    if m.name != name:
        o.addfile(m, t.extractfile(m) if m.isreg() else None)
o.addfile(t.getmember(name), t.extractfile(name))
o.close()
m = tarfile.open(out).getmember(name)
data = open(out, 'rb').read()[:m.offset_data + m.size // 2]
open(out, 'wb').write(data)
)PY", 0644));
        auto r = sh("python3 " + script + " " + path(src) + " " + member + " " + f);
        EXPECT_EQ(r.status, 0) << r.out;
        return f;
    };
    auto saveLayers = nlohmann::json::parse(sh("tar -xOf " + path("docker.tar") + " manifest.json").out)[0]["Layers"];
    std::string saveLayer = saveLayers[0];
    auto index = layoutJSON("index.json");
    auto manifest = layoutJSON("blobs/sha256/" + std::string(index["manifests"][0]["digest"]).substr(7));
    std::string blob = manifest["layers"][0]["digest"];

    std::string damagedSave = flipTrailer("docker.tar.gz", "docker-damaged.tar.gz");
    // The damaged plain archive fails in the unpacker with no path in front. The docker-save one
    // gets past every layer and fails in checkWhole, which adds the path. Cut layers fail inside
    // the first layer, so the text starts with its label and ends at the busybox file that was cut
    // short. A device and a FIFO fail at the first open.
    struct {
        const char* name;
        std::string file;
        std::string want;  // the error begins with it
        std::string end;   // and ends with it
    } cases[] = {
        {"damaged gzip root file system", flipTrailer("plain.tar.gz", "plain-damaged.tar.gz"), "gzip: incorrect data check", ""},
        {"damaged gzip docker-save archive", damagedSave, damagedSave + ": gzip: incorrect data check", ""},
        {"cut docker-save archive", cut("docker.tar", saveLayer, "docker-cut.tar"), "layer 1 (" + saveLayer + "): ",
         "busybox: unexpected EOF"},
        {"cut layout archive", cut("oci.tar", "blobs/sha256/" + blob.substr(7), "oci-cut.tar"), "layer 1 (" + blob + "): ",
         "busybox: unexpected EOF"},
        {"device", "/dev/zero", "/dev/zero: not a regular file", ""},
        {"fifo", work / "fifo", work / "fifo: not a regular file", ""},
    };
    // The FIFO is created here; the case table above only holds its path.
    ASSERT_EQ(::mkfifo((work / "fifo").c_str(), 0644), 0);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string got = importInChild(store, c.file, work / "result");
        EXPECT_TRUE(got.starts_with(c.want) && got.ends_with(c.end)) << got;
        EXPECT_EQ(sh("ls -A " + store.dir + "/tmp 2>/dev/null").out, "");
        EXPECT_EQ(sh("ls -A " + store.dir + "/images 2>/dev/null").out, "");
    }
    // A link to an archive is an archive.
    ASSERT_EQ(::symlink(path("docker.tar").c_str(), (work / "link.tar").c_str()), 0);
    // openRegular accepts a symbolic link to a regular file, so this import succeeds.
    ok(work / "link.tar");
}

// What a killed import left under tmp/ goes at the start of the next one.
TEST_F(Import, KilledImportLeavesNothingForLong) {
    // The child creates a build folder, including a directory with mode 0, then kills itself with
    // SIGKILL so no cleanup runs.
    pid_t p = ::fork();
    if (p == 0) {
        // A builder killed half-way: its folder filled, never committed nor removed.
        auto tmp = store.tmpDir();
        if (tmp) {
            ::mkdir((tmp->path() + "/rootfs").c_str(), 0755);
            ::mkdir((tmp->path() + "/rootfs/locked").c_str(), 0);
            (void)writeFileAtomic(tmp->path() + "/rootfs/file", "x", 0644);
        }
        ::kill(::getpid(), SIGKILL);
    }
    ::waitpid(p, nullptr, 0);
    // Confirms the dead child's folder is really there before the next import runs.
    ASSERT_NE(sh("ls -A " + store.dir + "/tmp").out, "");
    ok(path("plain.tar.gz"));  // checks that tmp/ is empty
}

}  // namespace
}  // namespace kiv::oci
