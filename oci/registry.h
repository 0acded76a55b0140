// The registry client: reads manifests and blobs from registries over the distribution API, with
// bearer tokens, platform choice and blobs proved against their digests.
#pragma once


#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "common/error.h"
#include "http/client.h"
#include "oci/image.h"
#include "oci/ref.h"
#include "oci/stream.h"

namespace kiv::oci {

// The registry protocol runs in the HTTP client's contexts and hands out its bodies.
using http::Context;
using http::ReadCloser;

inline constexpr std::string_view kMediaTypeOCIIndex = "application/vnd.oci.image.index.v1+json";
inline constexpr std::string_view kMediaTypeDockerList = "application/vnd.docker.distribution.manifest.list.v2+json";
inline constexpr std::string_view kMediaTypeOCIManifest = "application/vnd.oci.image.manifest.v1+json";
inline constexpr std::string_view kMediaTypeDockerManifest = "application/vnd.docker.distribution.manifest.v2+json";

// Image manifests and indexes alike.
struct Manifest {
    int64_t schemaVersion = 0;
    std::string mediaType;
    Descriptor config;
    std::optional<std::vector<Descriptor>> layers;  // absent stays absent in the record
    std::vector<Descriptor> manifests;
};

// The image configuration, as far as it is used.
struct Config {
    std::string architecture, os;
    std::optional<std::vector<std::string>> env;  // absent stays absent in the record
    std::string workingDir, user;
    std::vector<std::string> entrypoint, cmd;
    std::map<std::string, std::string> labels;
};

// registry documents: unknown keys are ignored and missing ones read as empty; a value of the
// wrong type is an error.
Result<Descriptor> descriptorFromJSON(const nlohmann::json& j);
Result<Manifest> parseManifest(std::string_view data);
Result<Config> parseConfig(std::string_view data);

// Proves a blob against its digest while it is read: the read that reaches the end fails on a
// mismatch (ErrorKind::Mismatch), and so does close.

class Verifier : public ReadCloser {
public:
    Verifier(std::unique_ptr<ReadCloser> r, std::string want);
    ~Verifier() override;
    Result<size_t> read(char* p, size_t n) override;
    Result<> close() override;
private:
    std::optional<Error> mismatch();
    std::unique_ptr<ReadCloser> r_;
    std::string want_;
    EVP_MD_CTX* h_;
    std::string got_;
    bool eof_ = false;
    bool closed_ = false;
};

std::unique_ptr<Verifier> newVerifier(std::unique_ptr<ReadCloser> r, std::string digest);

// (scheme in lower case, parameters with lower-case keys)
std::pair<std::string, std::map<std::string, std::string>> parseChallenge(std::string_view header);

Result<Descriptor> pickPlatform(const std::vector<Descriptor>& descs, std::string_view arch);
Result<> fillConfig(Image& img, std::string_view data, const std::string& digest);
// "gzip" or "" (uncompressed) for an accepted layer type.
Result<std::string> layerCompression(std::string_view mediaType);
// The URL without its query; text that does not parse is returned unchanged.
std::string redactURL(std::string_view u);

class Client {
public:
    Client();  // reads TARVIK_KIV_REGISTRY_AUTH and the proxy variables

    http::HttpClient httpClient;
    std::string auth;
    std::string userAgent = "tarvik-kivrun";

    // The record of r's image for linux and arch.
    Result<Image> resolve(const Context& ctx, std::string_view arch, const Ref& r);
    // A Verifier over the blob's body; the caller reads and closes it.
    Result<std::unique_ptr<ReadCloser>> openBlob(const Context& ctx, std::string_view digest, const Ref& r);

    struct ManifestReply {
        std::string body, digest, mediaType;
    };
    Result<ManifestReply> getManifest(const Context& ctx, const std::string& reference, const Ref& r);
    Result<http::HttpResponse> do_(const Context& ctx, const std::string& url, const std::vector<std::string>& accept,
                             const Ref& r);
    Result<std::string> token(const Context& ctx, const std::string& header, const Ref& r);
    Result<std::string> blobBytes(const Context& ctx, std::string_view digest, size_t limit, const Ref& r);

private:
    std::mutex mu_;
    std::map<std::string, std::string> tokens_;
};

std::string base(const Ref& r);

}  // namespace kiv::oci
