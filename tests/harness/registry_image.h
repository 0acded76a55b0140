// Test images for registry tests: OCI layouts written by hand (busybox-static as content) and
// pushed to a test registry with skopeo.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kiv::harness {

struct RegBlob {
    std::string digest;  // "sha256:..."
    int64_t size = 0;
    std::string mediaType;
};

struct RegPlatform {
    std::string os, architecture, variant;
};

inline const char* kOCIManifest = "application/vnd.oci.image.manifest.v1+json";
inline const char* kOCIIndex = "application/vnd.oci.image.index.v1+json";
inline const char* kOCIConfig = "application/vnd.oci.image.config.v1+json";
inline const char* kOCILayerGzip = "application/vnd.oci.image.layer.v1.tar+gzip";

class OciLayout {
public:
    explicit OciLayout(std::string dir);
    const std::string& dir() const { return dir_; }
    RegBlob blob(const std::string& data, const std::string& mediaType);
    // A gzip layer holding bin/busybox (busybox-static) and bin/sh -> busybox.
    RegBlob busyboxLayer();
    // A config for os/arch with the given environment entries.
    RegBlob config(const std::string& os, const std::string& arch, const std::vector<std::string>& env,
                   const std::string& variant = "");
    RegBlob manifest(const RegBlob& config, const std::vector<RegBlob>& layers);
    RegBlob index(const std::vector<std::pair<RegBlob, RegPlatform>>& entries);
    // Names a top-level manifest or index in index.json (the "oci:DIR:NAME" skopeo source).
    void name(const std::string& name, const RegBlob& top);
private:
    std::string dir_;
    std::vector<std::pair<std::string, RegBlob>> names_;
    RegBlob busybox_;
};

// skopeo copy oci:LAYOUT:NAME docker://DEST (DEST = "host:port/repo:tag"); docker converts to
// Docker schema 2 (and manifest lists), all copies every entry of an index. Returns true on success.
bool regPush(const OciLayout& layout, const std::string& name, const std::string& dest, bool docker = false,
             bool all = false, const std::string& caCertDir = "");

// The four kinds of image every registry test needs, pushed to registryAddr:
//   oci/app:v1       OCI manifest, one busybox layer, env PATH and KIND=oci
//   docker/app:v1    the same image as Docker schema 2
//   oci/multi:v1     OCI index of linux/arm v7, linux/arm64 v8, linux/amd64 (env ARCH=...)
//   docker/multi:v1  the same as a Docker manifest list
struct StandardImages {
    RegBlob ociManifest, ociConfig, layer;
    RegBlob ociIndex;
    RegBlob amd64Manifest, arm64Manifest, armManifest;
};
StandardImages pushStandardImages(OciLayout& layout, const std::string& registryAddr);

}  // namespace kiv::harness
