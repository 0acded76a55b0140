/*
 * Talks to an image registry over HTTP: it fetches manifests and blobs, obtains bearer tokens, and
 * decodes manifest, index and config JSON. resolve fetches the manifest for a ref and follows an
 * index to the manifest for the wanted linux architecture. It then loads and checks the config
 * blob and checks each layer's media type and digest before returning an Image. Each request goes
 * through do_, which adds a cached token per registry and repository; on a first 401 it asks the
 * challenge's realm for a new token and tries again. Blobs come back wrapped in a Verifier that
 * hashes what is read and reports a mismatch at end of stream or on close.
 */
#include "oci/registry.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "common/text.h"
#include "http/ascii.h"
#include "http/basic_auth.h"

namespace kiv::oci {

using nlohmann::json;

namespace {

// Field readers: a missing key or null reads as empty; another type is an error.
struct Fields {
    const json& j;
    // Prefix for error messages: Fields{j, "manifest"} with a bad schemaVersion reports "cannot
    // read manifest.schemaVersion: not an integer".
    std::string where;

    const json* at(const char* k) const {
        auto it = j.find(k);
        // Returns a pointer into j, good only while j lives. A missing key and a JSON null both
        // give null, which is what makes them read alike.
        return it == j.end() || it->is_null() ? nullptr : &*it;
    }
    Error typeErr(const char* k, const char* want) const {
        return Error("cannot read " + where + "." + k + ": not " + want);
    }
    Result<> str(const char* k, std::string& out) const {
        auto v = at(k);
        if (!v) return {};
        if (!v->is_string()) return std::unexpected(typeErr(k, "a string"));
        // out is left untouched when the key is missing or null, so the caller's default value
        // survives.
        out = v->get<std::string>();
        return {};
    }
    Result<> integer(const char* k, int64_t& out) const {
        auto v = at(k);
        if (!v) return {};
        // A number written with a fraction, such as 12.0, is refused even though its value is
        // whole.
        if (!v->is_number_integer()) return std::unexpected(typeErr(k, "an integer"));
        out = v->get<int64_t>();
        return {};
    }
    Result<> strings(const char* k, std::vector<std::string>& out) const {
        auto v = at(k);
        if (!v) return {};
        if (!v->is_array()) return std::unexpected(typeErr(k, "a list of strings"));
        for (const auto& e : *v) {
            if (!e.is_string()) return std::unexpected(typeErr(k, "a list of strings"));
            // Elements are appended to what out already holds; when a bad element is found, the
            // elements before it have already been pushed.
            out.push_back(e.get<std::string>());
        }
        return {};
    }
    Result<> stringMap(const char* k, std::map<std::string, std::string>& out) const {
        auto v = at(k);
        if (!v) return {};
        if (!v->is_object()) return std::unexpected(typeErr(k, "an object of strings"));
        for (const auto& [key, e] : v->items()) {
            if (!e.is_string()) return std::unexpected(typeErr(k, "an object of strings"));
            out[key] = e.get<std::string>();
        }
        return {};
    }
};

// Returns early with the error of any failing Result expression, so the enclosing function must
// itself return a Result; the do/while(0) makes the macro a single statement.
#define TRY(expr)                                     \
    do {                                              \
        if (auto r_ = (expr); !r_) return std::unexpected(r_.error()); \
    } while (0)

Result<Platform> platformFromJSON(const json& j) {
    if (!j.is_object()) return fail("cannot read platform: not an object");
    Platform p;
    Fields f{j, "platform"};
    TRY(f.str("os", p.os));
    TRY(f.str("architecture", p.architecture));
    TRY(f.str("variant", p.variant));
    return p;
}

// A missing or null key gives an empty list; a null element becomes an empty Descriptor through
// descriptorFromJSON rather than an error.
Result<std::vector<Descriptor>> descriptors(const Fields& f, const char* k) {
    std::vector<Descriptor> out;
    auto v = f.at(k);
    if (!v) return out;
    if (!v->is_array()) return std::unexpected(f.typeErr(k, "a list"));
    for (const auto& e : *v) {
        auto d = descriptorFromJSON(e);
        if (!d) return std::unexpected(d.error());
        out.push_back(std::move(*d));
    }
    return out;
}

// A JSON value, or the reader's own message without its exception prefix.
Result<json> parseJSON(std::string_view data) {
    try {
        return json::parse(data.begin(), data.end());
    } catch (const json::exception& e) {
        std::string m = e.what();
        // A message that starts with "[json.exception" loses everything up to and including the
        // first "] "; any other message passes unchanged.
        if (auto p = m.find("] "); m.starts_with("[json.exception") && p != std::string::npos) m = m.substr(p + 2);
        return fail(m);
    }
}

Result<json> parseObject(std::string_view data) {
    auto j = parseJSON(data);
    if (!j) return j;
    if (!j->is_object()) return fail("not a JSON object");
    return j;
}

}  // namespace

Result<Descriptor> descriptorFromJSON(const json& j) {
    if (j.is_null()) return Descriptor{};
    if (!j.is_object()) return fail("cannot read descriptor: not an object");
    Descriptor d;
    Fields f{j, "descriptor"};
    TRY(f.str("mediaType", d.mediaType));
    TRY(f.str("digest", d.digest));
    TRY(f.integer("size", d.size));
    // platform is set only when the key is present and not null, so a descriptor without one is
    // skipped by pickPlatform.
    if (auto p = f.at("platform")) {
        auto pl = platformFromJSON(*p);
        if (!pl) return std::unexpected(pl.error());
        d.platform = *pl;
    }
    return d;
}

Result<Manifest> parseManifest(std::string_view data) {
    auto j = parseObject(data);
    if (!j) return std::unexpected(j.error());
    Manifest m;
    Fields f{*j, "manifest"};
    TRY(f.integer("schemaVersion", m.schemaVersion));
    TRY(f.str("mediaType", m.mediaType));
    if (auto c = f.at("config")) {
        auto d = descriptorFromJSON(*c);
        if (!d) return std::unexpected(d.error());
        m.config = *d;
    }
    // layers is assigned only when the key holds a value, so a missing list can be told apart from
    // an empty one; manifests gets no such distinction.
    if (f.at("layers")) {
        auto layers = descriptors(f, "layers");
        if (!layers) return std::unexpected(layers.error());
        m.layers = std::move(*layers);
    }
    auto manifests = descriptors(f, "manifests");
    if (!manifests) return std::unexpected(manifests.error());
    m.manifests = std::move(*manifests);
    return m;
}

Result<Config> parseConfig(std::string_view data) {
    auto j = parseObject(data);
    if (!j) return std::unexpected(j.error());
    Config c;
    Fields f{*j, "config"};
    TRY(f.str("architecture", c.architecture));
    TRY(f.str("os", c.os));
    if (auto inner = f.at("config")) {
        if (!inner->is_object()) return fail("cannot read config.config: not an object");
        Fields g{*inner, "config.config"};
        // Env is read into a local and assigned only when the key holds a value; otherwise c.env
        // keeps whatever Config gave it.
        if (g.at("Env")) {
            std::vector<std::string> env;
            TRY(g.strings("Env", env));
            c.env = std::move(env);
        }
        TRY(g.str("WorkingDir", c.workingDir));
        TRY(g.str("User", c.user));
        TRY(g.strings("Entrypoint", c.entrypoint));
        TRY(g.strings("Cmd", c.cmd));
        TRY(g.stringMap("Labels", c.labels));
    }
    return c;
}

// ---- Verifier ----

Verifier::Verifier(std::unique_ptr<ReadCloser> r, std::string want)
    : r_(std::move(r)), want_(std::move(want)), h_(EVP_MD_CTX_new()) {
    // The SHA-256 context starts here and is fed every byte read through this Verifier.
    EVP_DigestInit_ex(h_, EVP_sha256(), nullptr);
}

Verifier::~Verifier() {
    (void)close();
    EVP_MD_CTX_free(h_);
}

std::optional<Error> Verifier::mismatch() {
    // A digest context can be finalized only once, so the result is cached in got_ and later calls
    // only compare; this is what lets a read at the end and close both report the verdict.
    if (got_.empty()) {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_DigestFinal_ex(h_, md, &n);
        got_ = "sha256:" + hexText(md, n);
    }
    if (got_ == want_) return std::nullopt;
    // ErrorKind::Mismatch lets pull tell a bad stream from a failed transfer and stop retrying.
    return Error("digest mismatch: want " + want_ + ", got " + got_, ErrorKind::Mismatch);
}

Result<size_t> Verifier::read(char* p, size_t n) {
    if (closed_) return fail("read on closed blob");
    // Reads after the end keep returning the verdict: 0 for a match, the mismatch error otherwise.
    if (eof_) {
        if (auto m = mismatch()) return std::unexpected(*m);
        return size_t{0};
    }
    auto r = r_->read(p, n);
    if (!r) return r;
    if (*r > 0) {
        EVP_DigestUpdate(h_, p, *r);
        return r;
    }
    // A request for zero bytes that gets zero is not taken as the end; only a request for at least
    // one byte that gets 0 sets eof_.
    if (n == 0) return r;
    eof_ = true;
    if (auto m = mismatch()) return std::unexpected(*m);
    return r;
}

Result<> Verifier::close() {
    if (closed_) return {};
    closed_ = true;
    auto r = r_->close();
    // The digest is judged only if the end was reached; closing part way returns just the
    // underlying close result, so a caller that needs the verdict must read until a read returns
    // 0.
    if (eof_)
        if (auto m = mismatch()) return std::unexpected(*m);
    return r;
}

std::unique_ptr<Verifier> newVerifier(std::unique_ptr<ReadCloser> r, std::string digest) {
    return std::make_unique<Verifier>(std::move(r), std::move(digest));
}

// ---- challenge, platform, config, layers ----

std::pair<std::string, std::map<std::string, std::string>> parseChallenge(std::string_view header) {
    // Splits a WWW-Authenticate value into a lower-cased scheme and parameters with lower-cased
    // keys: Bearer realm="R",service=S gives scheme bearer with realm R and service S.
    std::string_view h = trimSpace(header);
    std::map<std::string, std::string> params;
    auto sp = h.find(' ');
    if (sp == std::string_view::npos || sp == 0) return {http::asciiLower(h), params};
    std::string scheme = http::asciiLower(h.substr(0, sp));
    std::string_view rest = h.substr(sp + 1);
    for (;;) {
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == ',')) rest.remove_prefix(1);
        auto eq = rest.find('=');
        // Parsing stops at the first segment that has no '=' or an empty key, keeping what was
        // gathered so far.
        if (eq == std::string_view::npos || eq == 0) break;
        std::string key = http::asciiLower(trimSpace(rest.substr(0, eq)));
        rest = rest.substr(eq + 1);
        std::string value;
        if (!rest.empty() && rest.front() == '"') {
            auto close = rest.find('"', 1);
            // An unterminated quote takes the rest of the header as the value.
            if (close == std::string_view::npos) {
                value = std::string(rest.substr(1));
                rest = {};
            } else {
                value = std::string(rest.substr(1, close - 1));
                rest = rest.substr(close + 1);
            }
        } else {
            auto comma = rest.find(',');
            value = std::string(rest.substr(0, comma));
            // rest keeps the comma, and the skip at the top of the loop removes it.
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma);
        }
        // A repeated key keeps its last value.
        params[key] = value;
    }
    return {scheme, params};
}

Result<Descriptor> pickPlatform(const std::vector<Descriptor>& descs, std::string_view arch) {
    std::string a = archOf(arch);
    for (const auto& d : descs) {
        if (!d.platform || d.platform->os != "linux" || d.platform->architecture != a) continue;
        // The first linux entry with the canonical architecture wins; for arm64 an empty variant
        // or v8 is accepted and any other variant is skipped.
        if (a == "arm64" && !d.platform->variant.empty() && d.platform->variant != "v8") continue;
        return d;
    }
    std::string has;
    for (const auto& d : descs) {
        if (!d.platform) continue;
        if (!has.empty()) has += ", ";
        has += d.platform->os + "/" + d.platform->architecture;
    }
    // The message lists every os/architecture on offer, leaving out entries with no platform: "no
    // linux/amd64 image (has linux/arm64, windows/amd64)".
    return fail("no linux/" + a + " image (has " + has + ")");
}

Result<> fillConfig(Image& img, std::string_view data, const std::string& digest) {
    auto c = parseConfig(data);
    if (!c) return fail("config", c.error());
    // An empty os is accepted; only a stated os other than linux is refused.
    if (!c->os.empty() && c->os != "linux") return fail("image is for " + c->os + ", not linux");
    img.Config = digest;
    img.arch = c->architecture;
    img.env = c->env;
    img.workDir = c->workingDir;
    img.user = c->user;
    img.labels = c->labels;
    return {};
}

Result<std::string> layerCompression(std::string_view mt) {
    // The type is decided by its suffix alone. resolve checks every layer this way before
    // returning, so an unsupported layer fails before any layer blob is fetched.
    if (mt.ends_with("+gzip") || mt.ends_with(".tar.gzip")) return std::string("gzip");
    if (mt.ends_with("+zstd")) return fail("zstd image layers are not supported yet");
    if (mt.ends_with(".tar") || mt.ends_with("layer.v1.tar") || mt.empty()) return std::string();
    if (mt.find("foreign") != std::string_view::npos || mt.find("nondistributable") != std::string_view::npos)
        return fail("foreign layer " + std::string(mt));
    return fail("unknown layer type " + std::string(mt));
}

std::string redactURL(std::string_view u) {
    auto parsed = http::parseUrl(u);
    if (!parsed) return std::string(u);
    // Only the query is dropped; text that does not parse as a URL is returned unchanged.
    parsed->query.clear();
    parsed->hasQuery = false;
    return parsed->str();
}

// ---- the client ----

std::string base(const Ref& r) {
    // Loopback registries are reached over http and every other registry over https.
    return std::string(r.Plain() ? "http" : "https") + "://" + r.registry + "/v2/" + http::pathEscape(r.repository);
}

Client::Client() {
    // The credentials are user:password text taken from the environment; without it, token
    // requests carry no Basic authorization.
    if (const char* a = std::getenv("TARVIK_KIV_REGISTRY_AUTH")) auth = a;
}

Result<http::HttpResponse> Client::do_(const Context& ctx, const std::string& url,
                                       const std::vector<std::string>& accept, const Ref& r) {
    // Tokens are cached per registry and repository, so each repository on a registry gets its own
    // token.
    const std::string key = r.registry + "/" + r.repository;
    for (int attempt = 0;; attempt++) {
        http::HttpRequest req{url, {}};
        if (!accept.empty()) {
            std::string a;
            for (const auto& e : accept) a += (a.empty() ? "" : ", ") + e;
            req.headers.push_back({"Accept", a});
        }
        req.headers.push_back({"User-Agent", userAgent});
        std::string tok;
        {
            // mu_ guards only the token lookup here and the store below, and is never held across
            // a request.
            std::lock_guard lk(mu_);
            if (auto it = tokens_.find(key); it != tokens_.end()) tok = it->second;
        }
        if (!tok.empty()) req.headers.push_back({"Authorization", "Bearer " + tok});
        auto resp = httpClient.get(ctx, req);
        if (!resp) return resp;
        // Only the first 401 fetches a token; a second 401 with the new token falls through to the
        // error path below.
        if (resp->status == 401 && attempt == 0) {
            std::string challenge = resp->header("WWW-Authenticate");
            resp->body.reset();  // unread: its connection is closed before the token request
            auto t = token(ctx, challenge, r);
            if (!t) return std::unexpected(t.error());
            std::lock_guard lk(mu_);
            tokens_[key] = *t;
            continue;
        }
        if (resp->status == 200) return resp;
        // A read error ends the text where it came; the status is what the message reports.
        std::string body;
        (void)http::readAtMost(*resp->body, 512, body);
        // At most 512 bytes of the body are quoted, after the URL without its query and the HTTP
        // status.
        return fail(redactURL(url) + ": HTTP " + std::to_string(resp->status) + " " + std::string(trimSpace(body)));
    }
}

Result<std::string> Client::token(const Context& ctx, const std::string& header, const Ref& r) {
    auto [scheme, params] = parseChallenge(header);
    // Only bearer challenges that name a realm are handled; the realm is a URL that receives the
    // scope and service as query parameters.
    if (scheme != "bearer" || params["realm"].empty()) return fail("registry wants " + quote(scheme) + " auth");
    auto realm = http::parseUrl(params["realm"]);
    if (!realm) return std::unexpected(realm.error());
    // A plain realm is only taken from a plain registry, and only on the loopback host itself:
    // credentials never cross the network in the clear.
    if (realm->scheme != "https" && !(r.Plain() && realm->scheme == "http" && http::isLoopbackHost(realm->host)))
        return fail("registry token realm is not https");
    auto q = http::parseQuery(realm->query);
    // A service from the challenge replaces any the realm already carried; the scope falls back to
    // pull access on this repository, such as repository:library/ubuntu:pull.
    if (auto it = params.find("service"); it != params.end()) q["service"] = {it->second};
    std::string scope = params["scope"];
    q["scope"] = {scope.empty() ? "repository:" + r.repository + ":pull" : scope};
    realm->query = http::encodeQuery(q);
    realm->hasQuery = !realm->query.empty();

    http::HttpRequest req{realm->str(), {{"User-Agent", userAgent}}};
    // Basic credentials: the user is the text before the first ":", the password all after it.
    if (auto colon = auth.find(':'); colon != std::string::npos)
        req.headers.push_back({"Authorization", http::basicAuthorization(auth.substr(0, colon), auth.substr(colon + 1))});
    auto resp = httpClient.get(ctx, req);
    if (!resp) return std::unexpected(resp.error());
    if (resp->status != 200) return fail("registry token: HTTP " + std::to_string(resp->status));
    // One JSON value from the first miB of the reply; what follows it is not read.
    std::string body;
    if (auto b = http::readAtMost(*resp->body, 1 << 20, body); !b) return std::unexpected(b.error());
    json reply;
    try {
        std::istringstream in(body);
        in >> reply;
    } catch (const json::exception& e) {
        std::string m = e.what();
        if (auto p = m.find("] "); m.starts_with("[json.exception") && p != std::string::npos) m = m.substr(p + 2);
        return fail(m);
    }
    auto j = &reply;
    std::string tok, access;
    // A null reply yields neither field and ends as "registry token: empty"; token is preferred
    // over access_token when both are set.
    if (j->is_object()) {
        Fields f{*j, "tokenReply"};
        TRY(f.str("token", tok));
        TRY(f.str("access_token", access));
    } else if (!j->is_null()) {
        return fail("cannot read token reply: not an object");
    }
    if (!tok.empty()) return tok;
    if (!access.empty()) return access;
    return fail("registry token: empty");
}

Result<Client::ManifestReply> Client::getManifest(const Context& ctx, const std::string& reference, const Ref& r) {
    auto resp = do_(ctx, base(r) + "/manifests/" + http::pathEscape(reference),
                    {std::string(kMediaTypeOCIIndex), std::string(kMediaTypeDockerList),
                     std::string(kMediaTypeOCIManifest), std::string(kMediaTypeDockerManifest)},
                    r);
    if (!resp) return std::unexpected(resp.error());
    constexpr size_t limit = 4 << 20;
    ManifestReply out;
    // Reading limit+1 bytes tells a document of exactly 4194304 bytes, which passes, from a larger
    // one, which yields 4194305 bytes and is refused.
    if (auto b = http::readAtMost(*resp->body, limit + 1, out.body); !b) return std::unexpected(b.error());
    // A cut document would be hashed and parsed over the wrong bytes.
    if (out.body.size() > limit) return fail("manifest " + reference + ": larger than 4194304 bytes");
    out.digest = sha256Digest(out.body);
    // Only a digest reference can be checked against the body; for a tag, the computed digest
    // becomes the image's digest.
    if (reference.starts_with("sha256:") && reference != out.digest)
        return fail("manifest digest mismatch: asked " + reference + ", got " + out.digest);
    std::string ct = resp->header("Content-Type");
    // Parameters after ';' are dropped, so "application/json; charset=utf-8" compares as
    // "application/json".
    out.mediaType = std::string(trimSpace(std::string_view(ct).substr(0, ct.find(';'))));
    return out;
}

Result<std::unique_ptr<ReadCloser>> Client::openBlob(const Context& ctx, std::string_view digest, const Ref& r) {
    if (!validDigest(digest)) return fail("bad digest " + quote(digest));
    auto resp = do_(ctx, base(r) + "/blobs/" + std::string(digest), {}, r);
    if (!resp) return std::unexpected(resp.error());
    // The body is handed to a Verifier, so whoever reads the blob to its end gets a mismatch error
    // instead of unproved bytes.
    return std::unique_ptr<ReadCloser>(newVerifier(std::move(resp->body), std::string(digest)));
}

Result<std::string> Client::blobBytes(const Context& ctx, std::string_view digest, size_t limit, const Ref& r) {
    auto blob = openBlob(ctx, digest, r);
    if (!blob) return std::unexpected(blob.error());
    std::string out;
    if (auto b = http::readAtMost(**blob, limit + 1, out); !b) return std::unexpected(b.error());
    // Past the limit the content is neither complete nor proved.
    if (out.size() > limit)
        return fail("blob " + std::string(digest) + ": larger than " + std::to_string(limit) + " bytes");
    // close gives the Verifier's verdict when the read reached the end of the blob.
    if (auto c = (*blob)->close(); !c) return std::unexpected(c.error());
    return out;
}

Result<Image> Client::resolve(const Context& ctx, std::string_view arch, const Ref& r) {
    auto first = getManifest(ctx, r.reference(), r);
    if (!first) return std::unexpected(first.error());
    auto m = parseManifest(first->body);
    if (!m) return fail("manifest", m.error());
    // The Content-Type header decides the kind of document; the mediaType field in the body is
    // used only when the header is empty.
    std::string mt = first->mediaType.empty() ? m->mediaType : first->mediaType;

    Image img;
    img.Ref = r.string();
    img.digest = first->digest;
    img.Manifest = first->digest;

    // A document with manifests entries is treated as an index whatever its type says.
    if (mt == kMediaTypeOCIIndex || mt == kMediaTypeDockerList || !m->manifests.empty()) {
        auto d = pickPlatform(m->manifests, arch);
        if (!d) return std::unexpected(d.error());
        // The digest goes into the next request's path.
        if (!validDigest(d->digest)) return fail("bad digest " + quote(d->digest));
        auto second = getManifest(ctx, d->digest, r);
        if (!second) return std::unexpected(second.error());
        m = parseManifest(second->body);
        if (!m) return fail("manifest", m.error());
        // img.digest keeps the top-level digest the ref resolved to, while Manifest names the
        // platform manifest actually used.
        img.Manifest = second->digest;
    }
    // The config blob is fetched only for a schema 2 manifest that names one, and is capped at
    // 8388608 bytes.
    if (m->schemaVersion != 2 || m->config.digest.empty()) return fail("unsupported manifest (schema 2 only)");
    auto cfg = blobBytes(ctx, m->config.digest, 8 << 20, r);
    if (!cfg) return fail("config", cfg.error());
    if (auto f = fillConfig(img, *cfg, m->config.digest); !f) return std::unexpected(f.error());
    const std::vector<Descriptor> none;
    const auto& layers = m->layers ? *m->layers : none;
    for (const auto& l : layers)
        if (auto c = layerCompression(l.mediaType); !c) return std::unexpected(c.error());
    // The digests go into the paths of later requests.
    for (const auto& l : layers)
        if (!validDigest(l.digest)) return fail("bad digest " + quote(l.digest));
    // layers is copied as it is, so a manifest with no layers key leaves it unset and pull then
    // unpacks nothing.
    img.layers = m->layers;
    return img;
}

}  // namespace kiv::oci
