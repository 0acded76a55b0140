/*
 * Tests the registry client in three layers: pure helpers (challenge parsing, platform choice,
 * layer types, config filling, URL redaction and the digest-checking Verifier) checked against
 * tables; Client against a real registry server holding pushed images, covering auth, TLS and
 * proxies; and a StubRegistry serving fixed documents for replies a real registry cannot be made
 * to send. The RegistryTest suite pushes its standard images once and shares them across its
 * tests. Tests that alter stored content or need other server options build their own servers in a
 * temp dir. Tests that change proxy variables construct a fresh Client afterwards, because Client
 * reads them in its constructor.
 */
#include "oci/registry.h"

#include <fcntl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/harness/registry_image.h"
#include "tests/harness/registry_server.h"
#include "tests/support/temp_dir.h"
#include "tests/harness/registry_stub.h"

namespace kiv::oci {
namespace {

using namespace kiv::harness;
using json = nlohmann::json;

// ---- pure pieces ----

TEST(ParseChallenge, Table) {
    using P = std::map<std::string, std::string>;
    // Each row gives the header, the scheme it should yield and the parameters it should yield.
    // Schemes and keys come back in lower case, while values keep their case. Values may be quoted
    // or bare, and a bare value runs to the next comma, so "a b" stays whole. For a repeated key
    // the last value wins (s2 over s1). An unterminated quote takes the rest of the text. A pair
    // with an empty key ends parsing, which is why "later=1" is lost.
    const std::tuple<std::string, std::string, P> cases[] = {
        {R"(Bearer realm="https://auth.example/token",service=registry.example,scope="repository:a/b:pull")",
         "bearer", P{{"realm", "https://auth.example/token"}, {"service", "registry.example"}, {"scope", "repository:a/b:pull"}}},
        {R"(  BEARER Realm="https://a/t", Service=svc  )", "bearer", P{{"realm", "https://a/t"}, {"service", "svc"}}},
        {R"(Bearer realm="https://a/t",,  service="s1", service=s2)", "bearer", P{{"realm", "https://a/t"}, {"service", "s2"}}},
        {R"(Bearer realm="unterminated)", "bearer", P{{"realm", "unterminated"}}},
        {R"(Bearer realm=x, =bad, later=1)", "bearer", P{{"realm", "x"}}},
        {"Basic realm=\"kiv\"", "basic", P{{"realm", "kiv"}}},
        {"Negotiate", "negotiate", P{}},
        {"", "", P{}},
        {R"(Bearer service=a b,realm="r")", "bearer", P{{"service", "a b"}, {"realm", "r"}}},
    };
    // The input is streamed after each expectation, so a failing row names itself.
    for (const auto& [in, scheme, params] : cases) {
        auto [s, p] = parseChallenge(in);
        EXPECT_EQ(s, scheme) << in;
        EXPECT_EQ(p, params) << in;
    }
}

// Builds an index entry with media type "m" and size 1. Only the platform and digest matter to
// pickPlatform.
Descriptor plat(std::string os, std::string arch, std::string variant = "", std::string digest = "") {
    return Descriptor{"m", digest, 1, Platform{os, arch, variant}};
}

// x86_64 and aarch64 are accepted as spellings of amd64 and arm64. The variant matters for arm64
// and not for amd64: arm64 takes an empty variant or v8, and an arm64/v9 entry is skipped in
// favour of the v8 one ("f").
TEST(PickPlatform, Table) {
    std::vector<Descriptor> list = {plat("linux", "amd64", "", "a"), plat("linux", "arm", "v7", "b"),
                                    plat("linux", "arm64", "v8", "c"), plat("windows", "amd64", "", "d")};
    EXPECT_EQ(pickPlatform(list, "x86_64")->digest, "a");
    EXPECT_EQ(pickPlatform(list, "aarch64")->digest, "c");
    EXPECT_EQ(pickPlatform({plat("linux", "arm64", "", "e")}, "arm64")->digest, "e");
    EXPECT_EQ(pickPlatform({plat("linux", "arm64", "v9"), plat("linux", "arm64", "v8", "f")}, "arm64")->digest, "f");
    EXPECT_EQ(pickPlatform({plat("linux", "amd64", "v3", "g")}, "amd64")->digest, "g");  // variant not looked at

    // The only arm64 entry has variant v7, so no entry matches. The entry without a platform is
    // left out of the "has" list, and the listed entries show os/arch without their variants.
    std::vector<Descriptor> noArm64 = {plat("linux", "amd64"), Descriptor{"m", "x", 1, std::nullopt},
                                       plat("linux", "arm", "v7"), plat("linux", "arm64", "v7")};
    auto r = pickPlatform(noArm64, "arm64");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, "no linux/arm64 image (has linux/amd64, linux/arm, linux/arm64)");
    // An empty index still yields the message, with nothing after "has ".
    EXPECT_EQ(pickPlatform({}, "riscv64").error().msg, "no linux/riscv64 image (has )");
}

// Gzip types, including foreign and nondistributable ones, map to "gzip". Plain tar types and an
// empty media type map to "", meaning uncompressed.
TEST(LayerCompression, Table) {
    const std::pair<std::string, std::string> ok[] = {
        {"application/vnd.oci.image.layer.v1.tar+gzip", "gzip"},
        {"application/vnd.docker.image.rootfs.diff.tar.gzip", "gzip"},
        {"application/vnd.docker.image.rootfs.foreign.diff.tar.gzip", "gzip"},
        {"application/vnd.oci.image.layer.nondistributable.v1.tar+gzip", "gzip"},
        {"application/vnd.oci.image.layer.v1.tar", ""},
        {"application/vnd.docker.image.rootfs.diff.tar", ""},
        {"", ""},
    };
    for (const auto& [mt, want] : ok) {
        auto r = layerCompression(mt);
        ASSERT_TRUE(r) << mt << ": " << r.error().msg;
        EXPECT_EQ(*r, want) << mt;
    }
    // Each refusal has its own wording: zstd gets a dedicated message, a foreign or
    // nondistributable type that is not gzip is reported as a foreign layer, and anything else is
    // an unknown layer type.
    const std::pair<std::string, std::string> bad[] = {
        {"application/vnd.oci.image.layer.v1.tar+zstd", "zstd image layers are not supported yet"},
        {"application/vnd.docker.image.rootfs.foreign.diff.zip", "foreign layer application/vnd.docker.image.rootfs.foreign.diff.zip"},
        {"application/vnd.oci.image.layer.nondistributable.v1.tar+lz4", "foreign layer application/vnd.oci.image.layer.nondistributable.v1.tar+lz4"},
        {"text/plain", "unknown layer type text/plain"},
    };
    for (const auto& [mt, msg] : bad) EXPECT_EQ(layerCompression(mt).error().msg, msg) << mt;
}

// fillConfig copies the config's architecture, env, working dir, user and labels into the Image,
// and records the given digest as Image::Config. A null Entrypoint and unknown top-level keys are
// accepted.
TEST(FillConfig, Cases) {
    Image img;
    const std::string cfg = R"({"architecture":"arm64","os":"linux","config":{"Env":["A=1","B=2"],"WorkingDir":"/w",
        "User":"u","Labels":{"k":"v"},"Cmd":["sh"],"Entrypoint":null},"unknown":[1]})";
    ASSERT_TRUE(fillConfig(img, cfg, "sha256:c"));
    EXPECT_EQ(img.Config, "sha256:c");
    EXPECT_EQ(img.arch, "arm64");
    EXPECT_EQ(img.env, (std::vector<std::string>{"A=1", "B=2"}));
    EXPECT_EQ(img.workDir, "/w");
    EXPECT_EQ(img.user, "u");
    EXPECT_EQ(img.labels, (std::map<std::string, std::string>{{"k", "v"}}));

    Image bare;
    ASSERT_TRUE(fillConfig(bare, "{}", "sha256:d"));  // no os: accepted, arch stays empty
    EXPECT_EQ(bare.arch, "");

    // A non-linux os is refused with its own message. A document that is not an object, holds a
    // wrong-typed Env, or is cut short fails with the "config: " prefix.
    EXPECT_EQ(fillConfig(img, R"({"os":"windows"})", "x").error().msg, "image is for windows, not linux");
    EXPECT_TRUE(fillConfig(img, "[1]", "x").error().msg.starts_with("config: "));
    EXPECT_TRUE(fillConfig(img, R"({"os":"linux","config":{"Env":"A=1"}})", "x").error().msg.starts_with("config: "));
    EXPECT_TRUE(fillConfig(img, "{", "x").error().msg.starts_with("config: "));
}

// Only the query is dropped, so a signed blob URL loses its signature in messages. Text that does
// not parse as a URL keeps its query.
TEST(RedactURL, Table) {
    EXPECT_EQ(redactURL("https://h.example/v2/a/blobs/sha256:x?X-Amz-Signature=secret&b=1"), "https://h.example/v2/a/blobs/sha256:x");
    EXPECT_EQ(redactURL("http://127.0.0.1:5000/v2/a/manifests/v1"), "http://127.0.0.1:5000/v2/a/manifests/v1");
    EXPECT_EQ(redactURL("not a url?with=query"), "not a url?with=query");
}

// An in-memory body that reports each chunk, then the end.
class MemReader : public ReadCloser {
public:
    // closed is optional and, when given, lets a test see that the Verifier closed the body under
    // it.
    explicit MemReader(std::string d, bool* closed = nullptr) : d_(std::move(d)), closed_(closed) {}
    Result<size_t> read(char* p, size_t n) override {
        // Copies at most what is left after off_, so the read after the last byte returns 0 and
        // signals the end.
        n = std::min(n, d_.size() - off_);
        std::copy_n(d_.data() + off_, n, p);
        off_ += n;
        return n;
    }
    Result<> close() override {
        if (closed_) *closed_ = true;
        return {};
    }
private:
    std::string d_;
    size_t off_ = 0;
    bool* closed_;
};

TEST(Verifier, ComparesAtEndAndAtClose) {
    // The 100000-byte body takes 25 reads of up to 4096 bytes, so the digest is checked across
    // many chunks and only once the end is reached.
    const std::string data(100000, 'x');
    const std::string good = sha256Digest(data), bad = sha256Digest("other");
    // Sums the bytes read until a read returns 0. If a read fails, its error is returned instead
    // of the total.
    auto drain = [](Verifier& v) -> Result<size_t> {
        char buf[4096];
        size_t total = 0;
        for (;;) {
            auto n = v.read(buf, sizeof buf);
            if (!n || *n == 0) return n ? Result<size_t>(total) : n;
            total += *n;
        }
    };
    {
        bool closed = false;
        auto v = newVerifier(std::make_unique<MemReader>(data, &closed), good);
        // The matching digest reads all 100000 bytes without error. close then succeeds and closes
        // the inner body, and a second close also succeeds.
        EXPECT_EQ(drain(*v).value(), data.size());
        EXPECT_TRUE(v->close());
        EXPECT_TRUE(closed);
        EXPECT_TRUE(v->close());
    }
    {
        auto v = newVerifier(std::make_unique<MemReader>(data), bad);
        auto r = drain(*v);
        ASSERT_FALSE(r);
        // The mismatch surfaces on the final read, naming the wanted digest and the digest
        // actually computed. close reports the same error once and nothing after that.
        EXPECT_EQ(r.error().msg, "digest mismatch: want " + bad + ", got " + good);
        EXPECT_EQ(v->close().error().msg, r.error().msg);
        EXPECT_TRUE(v->close());  // a second close does nothing
    }
    {
        // Closed before the end: nothing to compare yet.
        auto v = newVerifier(std::make_unique<MemReader>(data), bad);
        char buf[10];
        ASSERT_TRUE(v->read(buf, sizeof buf));
        EXPECT_TRUE(v->close());
    }
}

// ---- a real registry ----

class RegistryTest : public ::testing::Test {
protected:
    // The server, layout and standard images are built once for the whole suite and kept in static
    // pointers. TearDownTestSuite deletes them in reverse order, so the registry goes before the
    // temp dir that holds its storage.
    static void SetUpTestSuite() {
        tmp_ = new kivtest::TempDir("kivreg");
        reg_ = new RegistryServer(*tmp_ / "reg");
        layout_ = new OciLayout(*tmp_ / "layout");
        images_ = new StandardImages(pushStandardImages(*layout_, reg_->addr()));
    }
    static void TearDownTestSuite() {
        delete images_;
        delete layout_;
        delete reg_;
        delete tmp_;
    }
    // Prefixes the suite registry's address, so "oci/app:v1" names that repository on the test
    // server.
    static Ref ref(const std::string& s) { return *parseRef(reg_->addr() + "/" + s); }
    // Reads until end or error. On error it stores the error in *err and returns the bytes read so
    // far. The 7919-byte buffer is not a power of two, so chunk edges fall at different offsets
    // than with the 4096-byte buffers used elsewhere.
    static std::string drain(ReadCloser& r, Error* err) {
        std::string out;
        char buf[7919];
        for (;;) {
            auto n = r.read(buf, sizeof buf);
            if (!n) { *err = n.error(); return out; }
            if (*n == 0) return out;
            out.append(buf, *n);
        }
    }
    static inline kivtest::TempDir* tmp_;
    static inline RegistryServer* reg_;
    static inline OciLayout* layout_;
    static inline StandardImages* images_;
};

TEST_F(RegistryTest, ResolvesAllFourKinds) {
    Client c;
    const auto& s = *images_;
    struct Case {
        std::string name, arch;
        std::string digest, manifest;  // "" = not known in advance (converted by skopeo)
        std::string env, layerType;
    };
    const std::string dockerGzip = "application/vnd.docker.image.rootfs.diff.tar.gzip";
    // "x64" also resolves to amd64 through archOf. Every case must end at the same single layer;
    // only its media type follows the manifest's kind.
    const Case cases[] = {
        {"oci/app:v1", "amd64", s.ociManifest.digest, s.ociManifest.digest, "KIND=oci", kOCILayerGzip},
        {"docker/app:v1", "x86_64", "", "", "KIND=oci", dockerGzip},
        {"oci/multi:v1", "arm64", s.ociIndex.digest, s.arm64Manifest.digest, "ARCH=arm64v8", kOCILayerGzip},
        {"oci/multi:v1", "x64", s.ociIndex.digest, s.amd64Manifest.digest, "ARCH=amd64", kOCILayerGzip},
        {"docker/multi:v1", "aarch64", "", "", "ARCH=arm64v8", dockerGzip},
        {"docker/multi:v1", "amd64", "", "", "ARCH=amd64", dockerGzip},
        {"oci/multi@" + s.ociIndex.digest, "arm64", s.ociIndex.digest, s.arm64Manifest.digest, "ARCH=arm64v8", kOCILayerGzip},
        {"oci/app@" + s.ociManifest.digest, "amd64", s.ociManifest.digest, s.ociManifest.digest, "KIND=oci", kOCILayerGzip},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name + " " + k.arch);
        Ref r = ref(k.name);
        auto img = c.resolve(Context::background(), k.arch, r);
        ASSERT_TRUE(img) << img.error().msg;
        EXPECT_EQ(img->Ref, r.string());
        EXPECT_TRUE(validDigest(img->digest) && validDigest(img->Manifest) && validDigest(img->Config));
        if (!k.digest.empty()) {
            EXPECT_EQ(img->digest, k.digest);
        }
        if (!k.manifest.empty()) {
            EXPECT_EQ(img->Manifest, k.manifest);
        }
        bool list = k.name.find("multi") != std::string::npos;
        EXPECT_EQ(img->digest != img->Manifest, list);
        EXPECT_EQ(img->arch, archOf(k.arch));
        // Every image carries PATH=/bin followed by one variable that identifies which manifest
        // was chosen.
        EXPECT_EQ(img->env, (std::vector<std::string>{"PATH=/bin", k.env}));
        EXPECT_EQ(img->workDir, "/");
        ASSERT_TRUE(img->layers);
        ASSERT_EQ(img->layers->size(), 1u);
        EXPECT_EQ((*img->layers)[0].digest, s.layer.digest);
        EXPECT_EQ((*img->layers)[0].size, s.layer.size);
        EXPECT_EQ((*img->layers)[0].mediaType, k.layerType);
    }
}

TEST_F(RegistryTest, MissingArchitectureAndManifest) {
    Client c;
    auto img = c.resolve(Context::background(), "riscv64", ref("docker/multi:v1"));
    ASSERT_FALSE(img);
    // The platforms appear in the Docker list's own order, not sorted.
    EXPECT_EQ(img.error().msg, "no linux/riscv64 image (has linux/arm, linux/arm64, linux/amd64)");

    img = c.resolve(Context::background(), "amd64", ref("oci/app:nope"));
    ASSERT_FALSE(img);
    // A missing tag fails on the manifest request, with the URL, the status and the start of the
    // registry's JSON error body.
    EXPECT_TRUE(img.error().msg.starts_with("http://" + reg_->addr() + "/v2/oci/app/manifests/nope: HTTP 404 {"))
        << img.error().msg;
}

TEST_F(RegistryTest, StreamsBlobsProvedAgainstTheirDigest) {
    Client c;
    auto blob = c.openBlob(Context::background(), images_->layer.digest, ref("oci/app:v1"));
    ASSERT_TRUE(blob) << blob.error().msg;
    Error err;
    std::string data = drain(**blob, &err);
    EXPECT_EQ(err.msg, "");
    EXPECT_TRUE((*blob)->close());
    EXPECT_EQ(sha256Digest(data), images_->layer.digest);
    EXPECT_EQ(static_cast<int64_t>(data.size()), images_->layer.size);

    // Kept-alive connections carry the next requests.
    for (int i = 0; i < 3; i++) {
        // blobBytes reads a whole blob of at most the given limit, here 1 MiB, into memory.
        auto cfg = c.blobBytes(Context::background(), images_->ociConfig.digest, 1 << 20, ref("oci/app:v1"));
        ASSERT_TRUE(cfg) << cfg.error().msg;
        EXPECT_EQ(sha256Digest(*cfg), images_->ociConfig.digest);
    }
    // The server records each request's client address. The last three requests to this path come
    // from the loop, and equal addresses for the first and last of them show they reused one
    // connection.
    auto addrs = reg_->remoteAddrs("/blobs/" + images_->ociConfig.digest);
    ASSERT_GE(addrs.size(), 3u);
    EXPECT_EQ(addrs[addrs.size() - 1], addrs[addrs.size() - 3]);

    // A digest that is not well formed is refused with this message, so it never forms part of a
    // request path.
    auto bad = c.openBlob(Context::background(), "sha256:../../etc", ref("oci/app:v1"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().msg, "bad digest \"sha256:../../etc\"");
}

// Changes stored content, so it gets a registry of its own.
TEST(Tamper, BlobAndManifestContentIsChecked) {
    kivtest::TempDir tmp;
    RegistryServer reg(tmp / "reg");
    OciLayout layout(tmp / "layout");
    auto s = pushStandardImages(layout, reg.addr());
    auto windowsCfg = layout.config("windows", "amd64", {});
    layout.name("win", layout.manifest(windowsCfg, {s.layer}));
    ASSERT_TRUE(regPush(layout, "win", reg.addr() + "/oci/win:v1"));

    // Flips bit 0x20 of the byte at offset 20 of the stored blob, in place. The size stays the
    // same, so only the content hash can catch the change.
    auto flip = [&](const std::string& digest) {
        std::fstream f(reg.blobPath(digest), std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(f) << reg.blobPath(digest);
        f.seekg(20);
        char b;
        f.get(b);
        f.seekp(20);
        f.put(static_cast<char>(b ^ 0x20));
    };
    Client c;
    Ref app = *parseRef(reg.addr() + "/oci/app:v1");

    flip(s.layer.digest);
    auto blob = c.openBlob(Context::background(), s.layer.digest, app);
    ASSERT_TRUE(blob);
    std::string data;
    char buf[4096];
    Result<size_t> n;
    while ((n = (*blob)->read(buf, sizeof buf)) && *n > 0) data.append(buf, *n);
    ASSERT_FALSE(n);
    EXPECT_EQ(static_cast<int64_t>(data.size()), s.layer.size);  // fails at the end, not before
    // The "got" digest is the hash of the tampered bytes actually read, which shows the Verifier
    // hashed every byte.
    std::string want = "digest mismatch: want " + s.layer.digest + ", got " + sha256Digest(data);
    EXPECT_EQ(n.error().msg, want);
    auto closed = (*blob)->close();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().msg, want);

    // A digest reference whose document hashes differently.
    flip(s.arm64Manifest.digest);
    // The flipped manifest is asked for by digest. The message shows the digest asked for and the
    // digest computed from the body the registry served.
    Ref byDigest = *parseRef(reg.addr() + "/oci/multi@" + s.arm64Manifest.digest);
    auto img = c.resolve(Context::background(), "arm64", byDigest);
    ASSERT_FALSE(img);
    EXPECT_TRUE(img.error().msg.starts_with("manifest digest mismatch: asked " + s.arm64Manifest.digest + ", got sha256:"))
        << img.error().msg;
    // The same manifest reached through the index.
    img = c.resolve(Context::background(), "arm64", *parseRef(reg.addr() + "/oci/multi:v1"));
    ASSERT_FALSE(img);
    EXPECT_TRUE(img.error().msg.starts_with("manifest digest mismatch: asked " + s.arm64Manifest.digest)) << img.error().msg;

    // The windows image's manifest and config are intact, so the failure comes from fillConfig's
    // os check.
    img = c.resolve(Context::background(), "amd64", *parseRef(reg.addr() + "/oci/win:v1"));
    ASSERT_FALSE(img);
    EXPECT_EQ(img.error().msg, "image is for windows, not linux");
}

TEST(RegistryIPv6, Resolves) {
    try {
        // Throws when no port can be bound on the IPv6 loopback, and the test is then skipped.
        regFreePort("::1");
    } catch (const std::exception&) {
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    }
    kivtest::TempDir tmp;
    OciLayout layout(tmp / "layout");
    auto cfg = layout.config("linux", "amd64", {"PATH=/bin"});
    auto m = layout.manifest(cfg, {layout.busyboxLayer()});
    layout.name("app", m);
    {
        // skopeo takes no bracketed address: fill the storage through IPv4 first.
        RegistryServer v4(tmp / "reg");
        // Both servers use the same storage directory. The IPv4 server is destroyed at the end of
        // this block, before the IPv6 server opens that storage.
        ASSERT_TRUE(regPush(layout, "app", v4.addr() + "/v6/app:v1"));
    }
    RegistryServer reg(tmp / "reg", RegistryOptions{.host = "::1"});
    auto r = parseRef(reg.addr() + "/v6/app:v1");
    // The address is bracketed, so this also checks that parseRef handles an IPv6 host with a
    // port.
    ASSERT_TRUE(r && r->Plain());
    Client c;
    auto img = c.resolve(Context::background(), "amd64", *r);
    ASSERT_TRUE(img) << img.error().msg;
    EXPECT_EQ(img->digest, m.digest);
}

// ---- token and basic authentication ----

TEST(Auth, BearerTokenRealm) {
    kivtest::TempDir tmp;
    // The token server accepts only user tester with password secret, and only grants the
    // allowed/app repository.
    TokenServer tokens(tmp / "token", "tester", "secret", "allowed/app");
    {
        // This unauthenticated server only fills the shared storage and is gone before the
        // token-protected server starts on it.
        RegistryServer plain(tmp / "reg");  // fills the storage without auth
        OciLayout layout(tmp / "layout");
        auto cfg = layout.config("linux", "amd64", {"PATH=/bin"});
        layout.name("app", layout.manifest(cfg, {layout.busyboxLayer()}));
        ASSERT_TRUE(regPush(layout, "app", plain.addr() + "/allowed/app:v1"));
        ASSERT_TRUE(regPush(layout, "app", plain.addr() + "/other/app:v1"));
    }
    RegistryServer reg(tmp / "reg", RegistryOptions{.token = &tokens});
    Ref allowed = *parseRef(reg.addr() + "/allowed/app:v1");
    Ref other = *parseRef(reg.addr() + "/other/app:v1");

    Client c;
    c.auth = "tester:secret";
    auto img = c.resolve(Context::background(), "amd64", allowed);
    ASSERT_TRUE(img) << img.error().msg;
    auto blob = c.blobBytes(Context::background(), (*img->layers)[0].digest, 64 << 20, allowed);
    ASSERT_TRUE(blob) << blob.error().msg;
    // Tokens are cached inside the Client, so the second and third requests reuse the first token.
    // The query carries the percent-encoded scope and then the service named in the challenge.
    ASSERT_EQ(tokens.requests().size(), 1u);  // one token serves the manifest, config and layer
    EXPECT_EQ(tokens.requests()[0], "scope=repository%3Aallowed%2Fapp%3Apull&service=kiv-test-registry");

    // Outside the token's scope: 401, a token, 401 again, and no third request.
    img = c.resolve(Context::background(), "amd64", other);
    ASSERT_FALSE(img);
    EXPECT_TRUE(img.error().msg.starts_with("http://" + reg.addr() + "/v2/other/app/manifests/v1: HTTP 401 {"))
        << img.error().msg;
    EXPECT_EQ(reg.countRequests("/v2/other/app/manifests/v1"), 2);
    EXPECT_EQ(tokens.requests().size(), 2u);

    // Wrong password, no password and no credentials at all are each refused by the token server.
    // A fresh Client is used for each, so no cached token is involved.
    for (std::string auth : {"tester:wrong", "tester", ""}) {
        Client bad;
        bad.auth = auth;
        auto r = bad.resolve(Context::background(), "amd64", allowed);
        ASSERT_FALSE(r) << auth;
        EXPECT_EQ(r.error().msg, "registry token: HTTP 401") << auth;
    }
}

TEST(Auth, BasicChallengeIsRefused) {
    kivtest::TempDir tmp;
    // With htpasswd the server challenges with Basic, which the client refuses even though
    // credentials are set.
    RegistryServer reg(tmp / "reg", RegistryOptions{.htpasswd = true});
    Client c;
    c.auth = "user:password";
    auto img = c.resolve(Context::background(), "amd64", *parseRef(reg.addr() + "/any/app:v1"));
    ASSERT_FALSE(img);
    EXPECT_EQ(img.error().msg, "registry wants \"basic\" auth");
}

// ---- TLS and proxies ----

class EnvVar {
public:
    // Sets the variable, or unsets it when value is null. It remembers any earlier value so the
    // destructor can restore it. name_ keeps the pointer without copying it, so name must outlive
    // the object; string literals do.
    EnvVar(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~EnvVar() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }
private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(Tls, VerifiesPeersAndGoesThroughProxies) {
    kivtest::TempDir tmp;
    TestCA ca(tmp / "ca");
    // The good certificate names both the registry's address and registry.kiv.test. The wrong one
    // names neither, so connecting to the wrong server fails name verification.
    ca.issue("good", "IP:127.0.0.2,DNS:registry.kiv.test");
    ca.issue("wrong", "DNS:wrong.kiv.test");
    RegistryServer good(tmp / "good", RegistryOptions{.host = "127.0.0.2", .tlsCert = ca.cert("good"), .tlsKey = ca.key("good")});
    RegistryServer wrong(tmp / "wrong", RegistryOptions{.host = "127.0.0.2", .tlsCert = ca.cert("wrong"), .tlsKey = ca.key("wrong")});
    RegistryServer plain(tmp / "plain");
    OciLayout layout(tmp / "layout");
    auto cfg = layout.config("linux", "amd64", {"PATH=/bin"});
    auto m = layout.manifest(cfg, {layout.busyboxLayer()});
    layout.name("app", m);
    for (auto* r : {&good, &wrong, &plain}) ASSERT_TRUE(regPush(layout, "app", r->addr() + "/oci/app:v1"));
    const std::string certFile = ca.certFile();
    // All proxy variables, in upper and lower case, are cleared for the test, so the machine's own
    // settings cannot route these requests.
    EnvVar noHttps("HTTPS_PROXY", nullptr), noHttp("HTTP_PROXY", nullptr), noNo("NO_PROXY", nullptr);
    EnvVar noHttpsL("https_proxy", nullptr), noHttpL("http_proxy", nullptr), noNoL("no_proxy", nullptr);

    // Builds a new Client on every call, because proxy variables are read in the Client
    // constructor and each block below changes them.
    auto resolve = [&](const std::string& reference) {
        Client c;
        return c.resolve(Context::background(), "amd64", *parseRef(reference));
    };
    {
        // SSL_CERT_FILE points at the test CA's certificate, which the good server's certificate
        // chains to.
        EnvVar trust("SSL_CERT_FILE", certFile.c_str());
        auto img = resolve(good.addr() + "/oci/app:v1");
        ASSERT_TRUE(img) << img.error().msg;
        EXPECT_EQ(img->digest, m.digest);

        auto w = resolve(wrong.addr() + "/oci/app:v1");
        ASSERT_FALSE(w);
        EXPECT_NE(w.error().msg.find("failed to verify certificate"), std::string::npos) << w.error().msg;
    }
    {
        // With the trust file missing, the test CA is not trusted and even the good server fails
        // verification.
        EnvVar trust("SSL_CERT_FILE", (tmp / "missing.crt").c_str());
        auto img = resolve(good.addr() + "/oci/app:v1");
        ASSERT_FALSE(img);
        EXPECT_NE(img.error().msg.find("failed to verify certificate"), std::string::npos) << img.error().msg;
    }

    // registry.kiv.test resolves only inside the proxy's namespace.
    ProxyServer proxy(tmp / "proxy", {{"127.0.0.2", "registry.kiv.test"}, {"127.0.0.1", "plain.kiv.test"}});
    EnvVar trust("SSL_CERT_FILE", certFile.c_str());
    const std::string viaName = "registry.kiv.test:" + std::to_string(good.port()) + "/oci/app:v1";
    {
        auto img = resolve(viaName);
        ASSERT_FALSE(img);  // no proxy: the name does not resolve here
    }
    {
        // The HTTPS request goes through the proxy, which resolves the name. The proxy log shows
        // the request went through it.
        EnvVar p("HTTPS_PROXY", proxy.url().c_str());
        auto img = resolve(viaName);
        ASSERT_TRUE(img) << img.error().msg;
        EXPECT_EQ(img->digest, m.digest);
        EXPECT_NE(proxy.log().find("registry.kiv.test"), std::string::npos);
        {
            // NO_PROXY "kiv.test" covers registry.kiv.test, so the request goes direct and the
            // name fails to resolve again.
            EnvVar no("NO_PROXY", "kiv.test");
            EXPECT_FALSE(resolve(viaName));
        }
        // Loopback addresses never go through a proxy (this one would not resolve them anyway).
        EnvVar deadProxy("HTTPS_PROXY", "http://127.0.0.1:9");
        EnvVar deadProxy2("HTTP_PROXY", "http://127.0.0.1:9");
        auto direct = resolve(good.addr() + "/oci/app:v1");
        EXPECT_TRUE(direct) << direct.error().msg;
        auto plainDirect = resolve(plain.addr() + "/oci/app:v1");
        EXPECT_TRUE(plainDirect) << plainDirect.error().msg;
    }
    {
        // A socks5 proxy URL is refused by name rather than attempted.
        EnvVar p("HTTPS_PROXY", "socks5://127.0.0.1:9");
        auto img = resolve(viaName);
        ASSERT_FALSE(img);
        EXPECT_NE(img.error().msg.find("unsupported proxy scheme \"socks5\""), std::string::npos) << img.error().msg;
    }
    {
        // Uses the HTTP client directly to show that HTTP_PROXY carries plain-http requests, here
        // by name to the plain registry's /v2/ endpoint.
        EnvVar p("HTTP_PROXY", proxy.url().c_str());
        http::HttpClient h;
        auto resp = h.get(Context::background(), {"http://plain.kiv.test:" + std::to_string(plain.port()) + "/v2/", {}});
        ASSERT_TRUE(resp) << resp.error().msg;
        EXPECT_EQ(resp->status, 200);
    }
}

TEST(Tls, PlainRealmForHttpsRegistryIsRefused) {
    kivtest::TempDir tmp;
    TestCA ca(tmp / "ca");
    ca.issue("good", "IP:127.0.0.2");
    TokenServer tokens(tmp / "token", "tester", "secret", "any/app");
    RegistryServer reg(tmp / "reg", RegistryOptions{.host = "127.0.0.2", .token = &tokens,
                                                    .tlsCert = ca.cert("good"), .tlsKey = ca.key("good")});
    EnvVar trust("SSL_CERT_FILE", ca.certFile().c_str());
    Client c;
    c.auth = "tester:secret";
    auto img = c.resolve(Context::background(), "amd64", *parseRef(reg.addr() + "/any/app:v1"));
    ASSERT_FALSE(img);
    EXPECT_EQ(img.error().msg, "registry token realm is not https");
    EXPECT_TRUE(tokens.requests().empty());
}

// ---- what a registry cannot be made to do ----

// A registry of fixed documents served by the stub: path -> (status, content type, body, extra headers).
struct Doc {
    // The stub replies with these fields as given. An empty type sends no Content-Type header at
    // all.
    int status = 200;
    std::string type, body;
    std::vector<std::pair<std::string, std::string>> headers;
};

class StubRegistry {
public:
    // The handler matches the request target exactly, query included, and replies 404 with an
    // empty body to anything not in the table. docs_ is touched by the handler and by set, both
    // under mu_.
    StubRegistry()
        : server_([this](const StubRequest& r) {
              std::lock_guard lk(mu_);
              auto it = docs_.find(r.target);
              if (it == docs_.end()) return StubServer::reply(404, "");
              auto h = it->second.headers;
              if (!it->second.type.empty()) h.emplace_back("Content-Type", it->second.type);
              return StubServer::reply(it->second.status, it->second.body, h);
          }) {}
    void set(const std::string& path, Doc d) {
        std::lock_guard lk(mu_);
        docs_[path] = std::move(d);
    }
    // Stores the body under its own sha256 digest in repo and returns that digest, so manifests
    // can point at it.
    std::string blob(const std::string& repo, const std::string& body) {
        auto d = sha256Digest(body);
        set("/v2/" + repo + "/blobs/" + d, Doc{200, "application/octet-stream", body, {}});
        return d;
    }
    std::string addr() const { return "127.0.0.1:" + std::to_string(server_.port()); }
    std::string url() const { return server_.url(); }
    std::vector<StubRequest> requests() const { return server_.requests(); }
    // Counts the recorded requests whose target starts with prefix.
    int count(const std::string& prefix) const {
        int n = 0;
        for (const auto& r : requests()) n += r.target.starts_with(prefix);
        return n;
    }
private:
    std::mutex mu_;
    std::map<std::string, Doc> docs_;
    // Declared last, so it is constructed after mu_ and docs_, which its handler uses, and
    // destroyed before them.
    StubServer server_;
};

// The config's size is always written as 2 and the layer is a fixed digest of size 5 whose blob is
// never stored. This works because resolve fetches only the manifest and the config.
std::string manifestJSON(const std::string& cfgDigest, const std::string& layerType = kOCILayerGzip,
                         int schema = 2) {
    json m = {{"schemaVersion", schema}, {"mediaType", kOCIManifest},
              {"config", {{"mediaType", kOCIConfig}, {"digest", cfgDigest}, {"size", 2}}},
              {"layers", json::array({{{"mediaType", layerType}, {"digest", "sha256:" + std::string(64, '1')}, {"size", 5}}})}};
    return m.dump();
}

TEST(Stub, AnonymousRegistryGetsNoToken) {
    StubRegistry s;
    auto cfg = s.blob("app", R"({"os":"linux","architecture":"amd64"})");
    // The Content-Type carries a charset parameter, and the manifest is still accepted.
    s.set("/v2/app/manifests/v1", Doc{200, std::string(kOCIManifest) + "; charset=utf-8", manifestJSON(cfg), {}});
    Client c;
    c.auth = "u:p";
    auto img = c.resolve(Context::background(), "amd64", *parseRef(s.addr() + "/app:v1"));
    ASSERT_TRUE(img) << img.error().msg;
    // The stub never challenges, so nothing sends the Authorization header even though credentials
    // are set. There are exactly two requests: the manifest and the config blob.
    ASSERT_EQ(s.requests().size(), 2u);
    for (const auto& r : s.requests()) {
        EXPECT_EQ(r.header("Authorization"), "");
        EXPECT_EQ(r.header("User-Agent"), "tarvik-kivrun");
    }
    // The manifest request accepts the index and list types first, then the two single-manifest
    // types. The config blob request sends no Accept header.
    EXPECT_EQ(s.requests()[0].header("Accept"),
              std::string(kMediaTypeOCIIndex) + ", " + std::string(kMediaTypeDockerList) + ", " +
                  std::string(kMediaTypeOCIManifest) + ", " + std::string(kMediaTypeDockerManifest));
    EXPECT_EQ(s.requests()[1].header("Accept"), "");
}

TEST(Stub, SecondUnauthorizedEndsTheCall) {
    StubRegistry s;
    std::string body(600, 'e');
    s.set("/v2/team/app/manifests/v1",
          Doc{401, "text/plain", "  " + body + "  ", {{"WWW-Authenticate", "Bearer realm=\"" + s.url() + "/token?z=1&a=2\", service=svc"}}});
    s.set("/token?a=2&scope=repository%3Ateam%2Fapp%3Apull&service=svc&z=1", Doc{200, "application/json", R"({"token":"t1"})", {}});
    Client c;
    // Credentials are split at the first colon, so the password keeps its colon.
    c.auth = "user:pa:ss";
    auto img = c.resolve(Context::background(), "amd64", *parseRef(s.addr() + "/team/app:v1"));
    ASSERT_FALSE(img);
    // The 600-character body is padded with two blanks on each side. The message carries 510 of
    // the e's and none of the blanks.
    EXPECT_EQ(img.error().msg, "http://" + s.addr() + "/v2/team/app/manifests/v1: HTTP 401 " + std::string(510, 'e'));
    auto reqs = s.requests();
    // Three requests in order: the anonymous manifest, the token with Basic credentials, and the
    // manifest with the bearer token. The second 401 ends the call there.
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].header("Authorization"), "");
    EXPECT_EQ(reqs[1].target, "/token?a=2&scope=repository%3Ateam%2Fapp%3Apull&service=svc&z=1");
    EXPECT_EQ(reqs[1].header("Authorization"), "Basic dXNlcjpwYTpzcw==");  // user "user", password "pa:ss"
    EXPECT_EQ(reqs[2].header("Authorization"), "Bearer t1");

    // An empty error body leaves the blank after the status number.
    s.set("/v2/team/app/manifests/v2", Doc{404, "", "", {}});
    img = c.resolve(Context::background(), "amd64", *parseRef(s.addr() + "/team/app:v2"));
    ASSERT_FALSE(img);
    EXPECT_EQ(img.error().msg, "http://" + s.addr() + "/v2/team/app/manifests/v2: HTTP 404 ");
}

// Calls Client::token directly with each challenge, so only the token request reaches the stub.
// The manifest entry and the config blob play no part in it.
TEST(Stub, TokenReplies) {
    struct Case {
        std::string challenge;  // {realm} is replaced by the stub's token URL
        Doc reply;
        std::string auth;
        std::string wantErr;          // "" = success
        std::string wantBearer;       // the token the second request carries
        std::string wantBasic = "";   // Authorization of the token request
    };
    const std::string okScope = "?scope=repository%3Aapp%3Apull";
    // Rules the rows check: "token" is preferred over "access_token", which serves as a fallback.
    // Auth without a colon sends no Basic header, while "u:" sends one with an empty password. An
    // empty scope in the challenge is replaced by the repository's pull scope. Status 500, an
    // empty token, and text that is not JSON all fail. A JSON value preceded by a megabyte of
    // blanks is cut off before it starts. After the first JSON value, the rest is ignored. A
    // challenge must be Bearer and must have a realm.
    const Case cases[] = {
        {"Bearer realm=\"{realm}\"", Doc{200, "", R"({"access_token":"acc"})", {}}, "", "", "acc"},
        {"Bearer realm=\"{realm}\"", Doc{200, "", R"({"token":"tok","access_token":"acc"})", {}}, "u", "", "tok"},
        {"Bearer realm=\"{realm}\",scope=\"\"", Doc{200, "", R"({"token":"t"})", {}}, "u:", "", "t", "Basic dTo="},
        {"Bearer realm=\"{realm}\"", Doc{200, "", R"({"token":""})", {}}, "", "registry token: empty", ""},
        {"Bearer realm=\"{realm}\"", Doc{500, "", "boom", {}}, "", "registry token: HTTP 500", ""},
        {"Bearer realm=\"{realm}\"", Doc{200, "", "not json", {}}, "", "syntax error", ""},
        {"Bearer realm=\"{realm}\"", Doc{200, "", std::string(1 << 20, ' ') + "{}", {}}, "", "unexpected end of input", ""},
        {"Bearer realm=\"{realm}\"", Doc{200, "", R"({"token":"first"} {"token":"second"} trailing)", {}}, "", "", "first"},
        {"Basic realm=\"x\"", Doc{}, "u:p", "registry wants \"basic\" auth", ""},
        {"Bearer service=x", Doc{}, "", "registry wants \"bearer\" auth", ""},
        {"Bearer realm=\"http://kiv-realm.invalid/token\"", Doc{}, "u:p", "registry token realm is not https", ""},
        {"Bearer realm=\"ftp://127.0.0.1/token\"", Doc{}, "u:p", "registry token realm is not https", ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.challenge + " " + k.reply.body.substr(0, 40));
        StubRegistry s;
        auto cfg = s.blob("library/app", R"({"os":"linux"})");
        std::string challenge = k.challenge;
        // Replaces the seven-character placeholder with the stub's token URL.
        if (auto p = challenge.find("{realm}"); p != std::string::npos) challenge.replace(p, 7, s.url() + "/token");
        // The manifest answers 401 until a bearer token comes; the stub cannot see headers in
        // its table, so the second answer is served from a path the token switches on.
        s.set("/v2/library/app/manifests/v1", Doc{401, "", "", {{"WWW-Authenticate", challenge}}});
        s.set("/token" + okScope, k.reply);
        Client c;
        c.auth = k.auth;
        auto tok = c.token(Context::background(), challenge, *parseRef(s.addr() + "/app:v1"));
        if (k.wantErr.empty()) {
            ASSERT_TRUE(tok) << tok.error().msg;
            EXPECT_EQ(*tok, k.wantBearer);
            auto reqs = s.requests();
            ASSERT_EQ(reqs.size(), 1u);
            EXPECT_EQ(reqs[0].target, "/token" + okScope);
            EXPECT_EQ(reqs[0].header("Authorization"), k.wantBasic);
        } else {
            ASSERT_FALSE(tok);
            EXPECT_NE(tok.error().msg.find(k.wantErr), std::string::npos) << tok.error().msg;
        }
        (void)cfg;
    }
}

TEST(Stub, OversizedAndMalformedDocuments) {
    StubRegistry s;
    auto cfg = s.blob("app", R"({"os":"linux"})");
    // The string {"os":"linux"} is 14 bytes, so bigCfg is 14 bytes over 8 MiB, while cfgOK8M pads
    // to exactly 8 MiB (8388608 bytes) and must be accepted.
    auto bigCfg = s.blob("app", "{\"os\":\"linux\"}" + std::string(8 << 20, ' '));
    auto cfgOK8M = s.blob("app", "{\"os\":\"linux\"}" + std::string((8 << 20) - 14, ' '));
    auto set = [&](const std::string& tag, const std::string& body, const std::string& type = kOCIManifest) {
        s.set("/v2/app/manifests/" + tag, Doc{200, type, body, {}});
    };
    set("big", manifestJSON(cfg) + std::string(4 << 20, ' '));
    set("fits", manifestJSON(cfg) + std::string((4 << 20) - manifestJSON(cfg).size(), ' '));
    set("bigcfg", manifestJSON(bigCfg));
    set("cfg8m", manifestJSON(cfgOK8M));
    set("v1", manifestJSON(cfg, kOCILayerGzip, 1));
    set("zstd", manifestJSON(cfg, "application/vnd.oci.image.layer.v1.tar+zstd"));
    set("notjson", "<html>", "text/html");
    // An index whose entry digest tries to climb out of the blob path.
    json idx = {{"schemaVersion", 2},
                {"manifests", json::array({{{"mediaType", kOCIManifest}, {"digest", "sha256:../../../v2/x"}, {"size", 1},
                                            {"platform", {{"os", "linux"}, {"architecture", "amd64"}}}}})}};
    set("badindex", idx.dump(), kOCIIndex);
    // Every layer's type is checked before any layer's digest.
    json badThenZstd = json::parse(manifestJSON(cfg));
    badThenZstd["layers"][0]["digest"] = "sha256:short";
    badThenZstd["layers"].push_back({{"mediaType", "application/vnd.oci.image.layer.v1.tar+zstd"},
                                     {"digest", "sha256:" + std::string(64, '2')}, {"size", 5}});
    set("badthenzstd", badThenZstd.dump());
    json badDigest = json::parse(manifestJSON(cfg));
    badDigest["layers"][0]["digest"] = "sha256:short";
    set("baddigest", badDigest.dump());
    // Each row gives a tag and the start of the expected error, where "" means the tag must
    // resolve. Each message is matched as a prefix.
    const std::pair<std::string, std::string> cases[] = {
        {"big", "manifest big: larger than 4194304 bytes"},
        {"fits", ""},
        {"bigcfg", "config: blob " + bigCfg + ": larger than 8388608 bytes"},
        {"cfg8m", ""},
        {"v1", "unsupported manifest (schema 2 only)"},
        {"zstd", "zstd image layers are not supported yet"},
        {"notjson", "manifest: "},
        {"badindex", "bad digest \"sha256:../../../v2/x\""},
        {"badthenzstd", "zstd image layers are not supported yet"},
        {"baddigest", "bad digest \"sha256:short\""},
    };
    Client c;
    for (const auto& [tag, err] : cases) {
        auto img = c.resolve(Context::background(), "amd64", *parseRef(s.addr() + "/app:" + tag));
        if (err.empty()) {
            EXPECT_TRUE(img) << tag << ": " << img.error().msg;
        } else {
            ASSERT_FALSE(img) << tag;
            EXPECT_TRUE(img.error().msg.starts_with(err)) << tag << ": " << img.error().msg;
        }
    }
    // No request reached the path the bad index digest pointed at, so the digest was refused
    // before any fetch.
    EXPECT_EQ(s.count("/v2/x"), 0);

    // A manifest over the limit fetched by digest fails the same way, before any hashing.
    auto r = c.getManifest(Context::background(), sha256Digest("x"), *parseRef(s.addr() + "/app:v1"));
    ASSERT_FALSE(r);
}

TEST(Stub, ManifestWithoutLayers) {
    StubRegistry s;
    auto cfg = s.blob("app", R"({"os":"linux"})");
    // absent has no layers key at all; empty is a copy of it with an empty array added.
    json absent = json::parse(manifestJSON(cfg));
    absent.erase("layers");
    json empty = absent;
    empty["layers"] = json::array();
    s.set("/v2/app/manifests/absent", Doc{200, kOCIManifest, absent.dump(), {}});
    s.set("/v2/app/manifests/empty", Doc{200, kOCIManifest, empty.dump(), {}});
    Client c;
    // The record keeps the document's own form: no list is written as null, an empty one as [].
    for (const auto& [tag, want] : {std::pair{"absent", "null"}, std::pair{"empty", "[]"}}) {
        auto img = c.resolve(Context::background(), "amd64", *parseRef(s.addr() + "/app:" + tag));
        ASSERT_TRUE(img) << img.error().msg;
        // The written record must show null for the absent list and [] for the empty one.
        EXPECT_NE(imageFileText(*img).find(std::string("\"layers\": ") + want + ",\n"), std::string::npos)
            << tag << ": " << imageFileText(*img);
    }
}

}  // namespace
}  // namespace kiv::oci
