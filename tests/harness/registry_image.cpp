/*
 * Builds OCI image layouts on disk by hand and pushes them to a registry with skopeo. All content
 * goes through blob(), which stores bytes under their sha256 digest and returns the descriptor;
 * config, manifest and index build JSON and store it the same way, so a manifest can only be made
 * from descriptors already stored. name() records a top-level descriptor and rewrites index.json
 * with every name so far, which is what skopeo reads as its source. pushStandardImages builds one
 * single-platform image and a three-platform index that share one busybox layer, and pushes each
 * in OCI and Docker form.
 */
#include "tests/harness/registry_image.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/harness/registry_server.h"

namespace kiv::harness {

namespace fs = std::filesystem;
using Ojson = nlohmann::ordered_json;

namespace {

// ordered_json keeps keys in insertion order, so the same descriptor always dumps to the same
// bytes and therefore the same digest.
Ojson descJSON(const RegBlob& b) {
    return Ojson{{"mediaType", b.mediaType}, {"digest", b.digest}, {"size", b.size}};
}

RegBlob storeFile(const std::string& dir, const std::string& file, const std::string& mediaType) {
    std::string out;
    // sha256sum prints the 64 hex digits first, then the file name, so the first 64 characters are
    // the digest.
    regRun("sha256sum " + regShellQuote(file), &out);
    std::string hex = out.substr(0, 64);
    // Renaming moves the temporary file away, so the next blob() can reuse the same temporary
    // name; identical content lands on the same path again.
    fs::rename(file, dir + "/blobs/sha256/" + hex);
    // The size is read after the move, from the stored file itself.
    return RegBlob{"sha256:" + hex, static_cast<int64_t>(fs::file_size(dir + "/blobs/sha256/" + hex)), mediaType};
}

}  // namespace

OciLayout::OciLayout(std::string dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_ + "/blobs/sha256");
    regWriteFile(dir_ + "/oci-layout", R"({"imageLayoutVersion":"1.0.0"})");
    regWriteFile(dir_ + "/index.json", R"({"schemaVersion":2,"manifests":[]})");
}

RegBlob OciLayout::blob(const std::string& data, const std::string& mediaType) {
    std::string tmp = dir_ + "/blob.tmp";
    regWriteFile(tmp, data);
    return storeFile(dir_, tmp, mediaType);
}

RegBlob OciLayout::busyboxLayer() {
    // An empty digest means the layer has not been built yet; later calls return the cached
    // descriptor without tarring again.
    if (!busybox_.digest.empty()) return busybox_;
    std::string root = dir_ + "/busybox-root";
    fs::create_directories(root + "/bin");
    fs::copy_file("/bin/busybox", root + "/bin/busybox", fs::copy_options::overwrite_existing);
    fs::create_symlink("busybox", root + "/bin/sh");
    std::string tgz = dir_ + "/layer.tmp";
    // Sorted names, mtime 0, owner 0 and gzip -n keep names and timestamps out of the archive, so
    // the layer bytes and digest are the same on every run.
    regRun("tar --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -C " + regShellQuote(root) +
           " -cf - bin | gzip -n > " + regShellQuote(tgz));
    fs::remove_all(root);
    busybox_ = storeFile(dir_, tgz, kOCILayerGzip);
    return busybox_;
}

RegBlob OciLayout::config(const std::string& os, const std::string& arch, const std::vector<std::string>& env,
                          const std::string& variant) {
    Ojson c;
    c["architecture"] = arch;
    // The key is left out entirely for an empty variant, so the amd64 config has no variant field.
    if (!variant.empty()) c["variant"] = variant;
    c["os"] = os;
    c["config"] = Ojson{{"Env", env}, {"WorkingDir", "/"}};
    c["rootfs"] = Ojson{{"type", "layers"}, {"diff_ids", Ojson::array()}};
    return blob(c.dump(), kOCIConfig);
}

RegBlob OciLayout::manifest(const RegBlob& config, const std::vector<RegBlob>& layers) {
    Ojson m;
    m["schemaVersion"] = 2;
    m["mediaType"] = kOCIManifest;
    m["config"] = descJSON(config);
    m["layers"] = Ojson::array();
    for (const auto& l : layers) m["layers"].push_back(descJSON(l));
    return blob(m.dump(), kOCIManifest);
}

RegBlob OciLayout::index(const std::vector<std::pair<RegBlob, RegPlatform>>& entries) {
    Ojson m;
    m["schemaVersion"] = 2;
    m["mediaType"] = kOCIIndex;
    m["manifests"] = Ojson::array();
    for (const auto& [b, p] : entries) {
        Ojson d = descJSON(b);
        d["platform"] = Ojson{{"architecture", p.architecture}, {"os", p.os}};
        if (!p.variant.empty()) d["platform"]["variant"] = p.variant;
        m["manifests"].push_back(d);
    }
    return blob(m.dump(), kOCIIndex);
}

// Entries are appended, not replaced: naming the same string twice lists it twice in index.json.
void OciLayout::name(const std::string& name, const RegBlob& top) {
    names_.emplace_back(name, top);
    Ojson idx;
    idx["schemaVersion"] = 2;
    idx["manifests"] = Ojson::array();
    for (const auto& [n, b] : names_) {
        Ojson d = descJSON(b);
        d["annotations"] = Ojson{{"org.opencontainers.image.ref.name", n}};
        idx["manifests"].push_back(d);
    }
    regWriteFile(dir_ + "/index.json", idx.dump());
}

bool regPush(const OciLayout& layout, const std::string& name, const std::string& dest, bool docker, bool all,
             const std::string& caCertDir) {
    std::string cmd = "skopeo --insecure-policy copy -q";
    if (all) cmd += " --all";
    if (docker) cmd += " --format v2s2";
    // Without a CA directory, certificate verification is turned off for the destination; with
    // one, the registry's certificate is checked against it.
    cmd += caCertDir.empty() ? " --dest-tls-verify=false" : " --dest-cert-dir " + regShellQuote(caCertDir);
    // Source and destination are each quoted into one shell word.
    cmd += " " + regShellQuote("oci:" + layout.dir() + ":" + name) + " " + regShellQuote("docker://" + dest);
    // regRun checks by default, so a failed copy also adds a test failure besides returning false.
    return regRun(cmd) == 0;
}

StandardImages pushStandardImages(OciLayout& layout, const std::string& registryAddr) {
    StandardImages s;
    s.layer = layout.busyboxLayer();
    s.ociConfig = layout.config("linux", "amd64", {"PATH=/bin", "KIND=oci"});
    s.ociManifest = layout.manifest(s.ociConfig, {s.layer});
    layout.name("app", s.ociManifest);
    // The environment marks the platform, e.g. arch "arm" with variant "v7" gives "ARCH=armv7",
    // and amd64 with no variant gives "ARCH=amd64".
    auto plat = [&](const std::string& arch, const std::string& variant) {
        auto c = layout.config("linux", arch, {"PATH=/bin", "ARCH=" + arch + variant}, variant);
        return layout.manifest(c, {s.layer});
    };
    s.armManifest = plat("arm", "v7");
    s.arm64Manifest = plat("arm64", "v8");
    s.amd64Manifest = plat("amd64", "");
    s.ociIndex = layout.index({{s.armManifest, {"linux", "arm", "v7"}},
                               {s.arm64Manifest, {"linux", "arm64", "v8"}},
                               {s.amd64Manifest, {"linux", "amd64", ""}}});
    // Both names must be written before pushing, since skopeo resolves "oci:DIR:NAME" through
    // index.json.
    layout.name("multi", s.ociIndex);
    EXPECT_TRUE(regPush(layout, "app", registryAddr + "/oci/app:v1"));
    EXPECT_TRUE(regPush(layout, "app", registryAddr + "/docker/app:v1", true));
    // all=true copies every platform manifest of the index, not only the one matching the host.
    EXPECT_TRUE(regPush(layout, "multi", registryAddr + "/oci/multi:v1", false, true));
    EXPECT_TRUE(regPush(layout, "multi", registryAddr + "/docker/multi:v1", true, true));
    return s;
}

}  // namespace kiv::harness
