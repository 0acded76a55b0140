// kivrun pull from a real registry on loopback, and from a small test server for flaky, tampered and
// stalled blobs.
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/kivrun.h"
#include "common/fs.h"
#include "oci/stream.h"
#include "tests/harness/registry_image.h"
#include "tests/harness/registry_server.h"
#include "tests/support/temp_dir.h"
#include "tests/harness/registry_stub.h"

namespace kivrun {
namespace {

using namespace kivrun::testing;
using namespace kiv::harness;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// nlohmann::json stores object keys sorted, so the expected key lists are alphabetical.
std::vector<std::string> keysOf(const json& j) {
    std::vector<std::string> k;
    for (auto& [key, v] : j.items()) k.push_back(key);
    return k;
}

// lstat, so a dangling symlink still counts as present.
bool exists(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

// Output of `ls -A`: "" for both an empty and a missing folder, since errors are discarded.
std::string listDir(const std::string& p) {
    std::string out;
    regRun("ls -A " + regShellQuote(p) + " 2>/dev/null || true", &out, false);
    return out;
}

// The registry and layout are built once for the suite, and the same manifest is pushed under
// three names so each test pulls its own; only `dir` is new for each test.
class PullRegistry : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tmp = new kivtest::TempDir("kivpull");
        reg = new RegistryServer(*tmp / "reg");
        layout = new OciLayout(*tmp / "layout");
        auto layer = layout->busyboxLayer();
        auto config = layout->config("linux", "amd64", {"PATH=/bin", "KIND=test"});
        manifest = layout->manifest(config, {layer});
        layerDigest = layer.digest;
        layerSize = layer.size;
        layout->name("bb", manifest);
        ASSERT_TRUE(regPush(*layout, "bb", reg->addr() + "/test/busybox:1.0"));
        ASSERT_TRUE(regPush(*layout, "bb", reg->addr() + "/test/twice:1.0"));
        ASSERT_TRUE(regPush(*layout, "bb", reg->addr() + "/test/tampered:1.0"));
    }
    static void TearDownTestSuite() {
        delete layout;
        delete reg;
        delete tmp;
    }

    static inline kivtest::TempDir* tmp;
    static inline RegistryServer* reg;
    static inline OciLayout* layout;
    static inline RegBlob manifest;
    static inline std::string layerDigest;
    static inline int64_t layerSize;
    TempDir dir;
};

TEST_F(PullRegistry, PullAnswersAndStores) {
    std::string store = dir / "store";
    std::string ref = reg->addr() + "/test/busybox:1.0";
    auto r = kivrun({"pull", "--store", store, "--ref", ref});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto a = json::parse(r.out);
    EXPECT_EQ(keysOf(a), (std::vector<std::string>{"arch", "config", "digest", "id", "manifest", "ms", "ok", "ref"}));
    EXPECT_EQ(a["ref"], ref);
    EXPECT_EQ(a["digest"], manifest.digest);
    EXPECT_EQ(a["manifest"], manifest.digest);
    EXPECT_EQ(a["arch"], "amd64");
    std::string id = a["id"];
    // The id is the 32 hex characters after "sha256:" (7 characters) plus "-amd64".
    EXPECT_EQ(id, manifest.digest.substr(7, 32) + "-amd64");
    EXPECT_TRUE(exists(store + "/images/" + id + "/rootfs/bin/busybox"));
    auto record = json::parse(*kiv::readFile(store + "/images/" + id + "/image.json"));
    EXPECT_EQ(record["env"], json({"PATH=/bin", "KIND=test"}));
    EXPECT_EQ(record["layers"][0]["digest"], layerDigest);
    // The tag record, and the progress and layer lines.
    std::string tagKey = kiv::oci::sha256Digest(reg->addr() + "/test/busybox:1.0|amd64").substr(7, 24);
    EXPECT_EQ(*kiv::readFile(store + "/tags/" + tagKey), id + "\n");
    std::string total = std::to_string(layerSize);
    // Progress begins at 0 of the layer size; the final full-progress line is followed directly by
    // the layer summary line.
    EXPECT_TRUE(r.err.starts_with("{\"progress\":{\"bytes\":0,\"total\":" + total + "}}\n")) << r.err;
    EXPECT_NE(r.err.find("{\"progress\":{\"bytes\":" + total + ",\"total\":" + total + "}}\nlayer 1/1 " + layerDigest +
                         " " + total + " bytes\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(listDir(store + "/tmp"), "");

    // Again: no request reaches the registry, and the image lock is not taken.
    int before = reg->countRequests("/v2/");
    // Holding the image lock exclusively makes a second pull that tried to take it block, so this
    // pull must answer from the tag record alone, with no registry request and nothing on stderr.
    kiv::Fd lock(::open((store + "/locks/" + id + ".lock").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(lock);
    ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
    auto again = kivrun({"pull", "--store", store, "--ref", ref});
    ASSERT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(json::parse(again.out)["id"], id);
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(reg->countRequests("/v2/"), before);
}

TEST_F(PullRegistry, ConcurrentPullsDownloadOnce) {
    std::string store = dir / "store";
    std::string ref = reg->addr() + "/test/twice:1.0";
    // Counted relative to `before`, since earlier tests in the suite also hit this registry.
    int before = reg->countRequests("/blobs/" + layerDigest);
    Ran a, b;
    std::thread t1([&] { a = kivrun({"pull", "--store", store, "--ref", ref}); });
    std::thread t2([&] { b = kivrun({"pull", "--store", store, "--ref", ref}); });
    t1.join();
    t2.join();
    ASSERT_EQ(a.status, 0) << a.out;
    ASSERT_EQ(b.status, 0) << b.out;
    EXPECT_EQ(json::parse(a.out)["id"], json::parse(b.out)["id"]);
    // Two pulls of the same ref into one store fetch the layer blob exactly once between them.
    EXPECT_EQ(reg->countRequests("/blobs/" + layerDigest), before + 1);
    EXPECT_EQ(listDir(store + "/tmp"), "");
}

TEST_F(PullRegistry, TamperedBlobFailsAtOnce) {
    std::string store = dir / "store";
    // Another valid layer in place of the real one: it applies cleanly and only its digest is wrong.
    std::string other = dir / "other.tar.gz";
    // A valid gzip tar with different contents, so extraction succeeds and only the digest check
    // can fail.
    ASSERT_EQ(regRun("mkdir -p " + dir / "o" + " && echo bad > " + dir / "o/planted && tar -C " + dir / "o" +
                     " -czf " + other + " ."),
              0);
    std::string blob = reg->blobPath(layerDigest);
    std::string saved = dir / "saved";
    // The real blob is saved and overwritten; it is restored right after the pull, before any
    // assertion can stop the test.
    ASSERT_EQ(regRun("cp " + blob + " " + saved + " && cp " + other + " " + blob), 0);
    auto start = Clock::now();
    auto r = kivrun({"pull", "--store", store, "--ref", reg->addr() + "/test/tampered:1.0"});
    auto took = Clock::now() - start;
    regRun("cp " + saved + " " + blob);
    EXPECT_EQ(r.status, 1);
    std::string got = kiv::oci::sha256Digest(*kiv::readFile(other));
    // `got` is the sha256 of the planted archive, since that is what the registry served.
    EXPECT_EQ(json::parse(r.out)["error"], "layer 1/1: digest mismatch: want " + layerDigest + ", got " + got);
    // Compare BlobFailingTwiceThenServed, where two retries take at least 6 s.
    EXPECT_LT(took, std::chrono::seconds(2));  // no retry onto the changed root
    EXPECT_EQ(listDir(store + "/tmp"), "");
    // The failed pull leaves neither temp files nor an image.
    EXPECT_EQ(listDir(store + "/images"), "");
}

// A registry of one image whose layer blob is served by `layerReply`.
struct MiniRegistry {
    std::string manifestText, configText, layerData;
    std::string manifestDigest, configDigest, layerDigest;
    std::function<std::string(int attempt)> layerReply;
    // Atomic because the server thread increments it while the test thread reads it.
    std::atomic<int> layerRequests{0};
    std::unique_ptr<StubServer> server;

    // Builds a one-file layer ("hello" holding "hi\n"), a config and a manifest, then serves
    // routes by target suffix: the v1 manifest, the config blob, and the layer blob through
    // `reply`; everything else gets 404.
    MiniRegistry(const std::string& dir, std::function<std::string(MiniRegistry&, int)> reply) {
        regRun("mkdir -p " + dir + "/l && echo hi > " + dir + "/l/hello && tar -C " + dir + "/l -czf " + dir + "/l.tgz .");
        layerData = regReadFile(dir + "/l.tgz");
        layerDigest = kiv::oci::sha256Digest(layerData);
        configText = R"({"architecture":"amd64","os":"linux","config":{"Env":["A=1"]}})";
        configDigest = kiv::oci::sha256Digest(configText);
        manifestText = json{{"schemaVersion", 2},
                            {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                            {"config", {{"mediaType", "application/vnd.oci.image.config.v1+json"}, {"digest", configDigest}, {"size", configText.size()}}},
                            {"layers", {{{"mediaType", "application/vnd.oci.image.layer.v1.tar+gzip"}, {"digest", layerDigest}, {"size", layerData.size()}}}}}
                           .dump();
        manifestDigest = kiv::oci::sha256Digest(manifestText);
        server = std::make_unique<StubServer>([this, reply](const StubRequest& q) {
            if (q.target.ends_with("/manifests/v1"))
                return StubServer::reply(200, manifestText, {{"Content-Type", "application/vnd.oci.image.manifest.v1+json"}});
            if (q.target.ends_with("/blobs/" + configDigest)) return StubServer::reply(200, configText);
            // The pre-increment makes the attempt number 1-based: the first layer request passes
            // 1.
            if (q.target.ends_with("/blobs/" + layerDigest)) return reply(*this, ++layerRequests);
            return StubServer::reply(404, "not found");
        });
    }
    // Loopback address of the stub, with the "v1" tag the manifest route matches.
    std::string ref() const { return "127.0.0.1:" + std::to_string(server->port()) + "/test/img:v1"; }
};

TEST(PullStub, BlobFailingTwiceThenServed) {
    TempDir dir;
    MiniRegistry reg(dir.path(), [](MiniRegistry& m, int n) {
        if (n <= 2)  // half the body, then the connection ends
            return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(m.layerData.size()) + "\r\n\r\n" +
                   m.layerData.substr(0, m.layerData.size() / 2);
        return StubServer::reply(200, m.layerData);
    });
    auto start = Clock::now();
    auto r = kivrun({"pull", "--store", dir / "store", "--ref", reg.ref()});
    auto took = Clock::now() - start;
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The waits before the two retries add up to at least 6 s.
    EXPECT_GE(took, std::chrono::seconds(6));
    // Two truncated replies and one full reply: three layer requests in all.
    EXPECT_EQ(reg.layerRequests.load(), 3);
    std::string id = json::parse(r.out)["id"];
    EXPECT_EQ(*kiv::readFile(dir / ("store/images/" + id + "/rootfs/hello")), "hi\n");
    std::string total = std::to_string(reg.layerData.size());
    EXPECT_TRUE(r.err.ends_with("{\"progress\":{\"bytes\":" + total + ",\"total\":" + total + "}}\nlayer 1/1 " +
                                reg.layerDigest + " " + total + " bytes\n"))
        << r.err;
}

TEST(PullStub, TimeoutOnAStalledBlob) {
    TempDir dir;
    // Each layer reply waits 3 s, longer than the 1 s timeout given to the pull.
    MiniRegistry reg(dir.path(), [](MiniRegistry& m, int) {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        return StubServer::reply(200, m.layerData);
    });
    auto start = Clock::now();
    auto r = kivrun({"pull", "--store", dir / "store", "--ref", reg.ref(), "--timeout", "1s"});
    auto took = Clock::now() - start;
    EXPECT_EQ(r.status, 1);
    std::string err = json::parse(r.out)["error"];
    EXPECT_TRUE(err.starts_with("layer 1/1: ") && err.ends_with("context deadline exceeded")) << err;
    // The pull gives up before the stub's first reply would arrive.
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_EQ(listDir(dir / "store/tmp"), "");
    // Once the deadline passes, the layer request isn't retried.
    EXPECT_EQ(reg.layerRequests.load(), 1);
}

}  // namespace
}  // namespace kivrun
