// Archive import: OCI layouts, docker-save archives and plain root-file-system tars, told apart by
// their content; each may be gzipped as a whole.
#include <optional>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "common/tree.h"
#include "common/text.h"
#include "oci/layer.h"
#include "oci/registry.h"
#include "oci/store.h"
#include "oci/stream.h"
#include "oci/tar.h"

namespace kiv::oci {

namespace {

using json = nlohmann::json;

// These cap the bytes read into memory: 4 MiB for index and manifest members, 8 MiB for
// configuration members. A larger member fails in readMember before any buffer is allocated.
constexpr size_t kIndexLimit = 4194304;
constexpr size_t kConfigLimit = 8388608;
// This is the only environment a plain root-file-system import gets, because such an archive
// carries no configuration.
const char* const kDefaultPath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

std::string str(const json& o, const char* k) {
    auto it = o.find(k);
    if (it == o.end() || it->is_null()) return "";
    return it->get<std::string>();
}

// A member's content as the verifier's source; the archive itself is closed by its owner.
class MemberContent : public ReadCloser {
public:
    explicit MemberContent(Reader& r) : r_(r) {}
    Result<size_t> read(char* buf, size_t n) override { return r_.read(buf, n); }
    // Returns success without touching r_, so the verifier's close leaves the tar reader to
    // Member, which owns it.
    Result<> close() override { return {}; }
private:
    Reader& r_;
};

// Lexical clean of a relative name: one leading "./" dropped, "." and ".." resolved as far as they go.
std::string cleanMember(std::string_view name) {
    if (name.starts_with("./")) name.remove_prefix(2);
    bool rooted = name.starts_with('/');
    std::vector<std::string> out;
    size_t i = 0;
    // The loop runs until i reaches the size so the last component is handled; empty and "."
    // components are skipped. Example: "./a/./b/../c" gives "a/c", "../x" stays "../x", and
    // "/../x" gives "/x" because ".." cannot climb above a root.
    while (i <= name.size()) {
        size_t j = name.find('/', i);
        if (j == std::string_view::npos) j = name.size();
        std::string_view c = name.substr(i, j - i);
        if (c.empty() || c == ".") {
        } else if (c == "..") {
            if (!out.empty() && out.back() != "..") out.pop_back();
            else if (!rooted) out.emplace_back("..");
        } else {
            out.emplace_back(c);
        }
        i = j + 1;
    }
    std::string s = rooted ? "/" : "";
    for (size_t k = 0; k < out.size(); k++) s += (k ? "/" : "") + out[k];
    // A name that cleans to nothing, such as "" or "a/..", is returned as ".".
    return s.empty() ? "." : s;
}

// Reads the whole archive through its decompressor: members were looked up by reading only as far as
// each one, and a damaged compressed archive shows only at the end of its gzip member.
Result<> checkWhole(const std::string& path) {
    auto f = FileReader::openRegular(path);
    if (!f) return std::unexpected(f.error());
    auto dec = decompress(**f);
    if (!dec) return std::unexpected(dec.error());
    // Closing the decompressed stream reads it to the end and checks the trailer; an error here
    // gets the archive path in front.
    if (auto r = (*dec)->close(); !r) return fail(path, r.error());
    return {};
}

// An open archive, decompressed and positioned at a member's content.
struct Member {
    std::unique_ptr<FileReader> file;
    std::unique_ptr<Decompressed> dec;
    std::unique_ptr<TarReader> tar;
    TarHeader h;
};

// Finds the first member named `want`; a link member leads, once, to the regular member it names.
Result<std::optional<Member>> findMember(const std::string& archive, const std::string& want, bool followed = false) {
    // Each call opens the archive afresh and scans from the start, so every look-up reads up to
    // its member. The returned Member keeps all three readers alive together because each one
    // reads from the one before it.
    Member m;
    auto f = FileReader::openRegular(archive);
    if (!f) return std::unexpected(f.error());
    m.file = std::move(*f);
    auto dec = decompress(*m.file);
    if (!dec) return std::unexpected(dec.error());
    m.dec = std::move(*dec);
    m.tar = std::make_unique<TarReader>(*m.dec);
    std::string key = cleanMember(want);
    for (;;) {
        auto more = m.tar->next(m.h);
        // An error before any header carries no name; a later error names the last header read.
        if (!more) return m.h.name.empty() ? std::unexpected(more.error()) : fail(m.h.name, more.error());
        if (!*more) return std::optional<Member>();
        // Names are compared after cleaning, so "./hard/layer.tar" matches "hard/layer.tar".
        if (cleanMember(m.h.name) != key) continue;
        // Only typeflag '0' counts as regular. Any other member with the wanted name ends the
        // search with a failure instead of looking for a later match.
        if (m.h.typeflag == '0') return std::optional<Member>(std::move(m));
        if ((m.h.typeflag == '1' || m.h.typeflag == '2') && !followed) {
            // Save tools write a layer as a link to the blob it shares with another image.
            std::string target = m.h.linkname;
            // A hard link ('1') names its target from the archive root, while a symbolic link
            // ('2') is resolved from the member's own folder. Example: "abc/layer.tar" pointing to
            // "../blobs/layer.tar" becomes "abc/../blobs/layer.tar", which cleans to
            // "blobs/layer.tar".
            if (m.h.typeflag == '2') {
                auto slash = key.rfind('/');
                target = (slash == std::string::npos ? "" : key.substr(0, slash + 1)) + target;
            }
            std::string t = cleanMember(target);
            // Absolute targets, and targets that clean to "." or climb out of the archive, are not
            // followed. With followed set, a second link is not followed either, so chains and
            // loops end here.
            if (!m.h.linkname.starts_with('/') && t != ".." && !t.starts_with("../") && t != ".") {
                auto r = findMember(archive, t, true);
                if (!r) return r;
                // A target that is not present falls through to the failure below.
                if (*r) return r;
            }
        }
        return fail(want + ": not a regular file in the archive");
    }
}

Result<std::string> readMember(const std::string& archive, const std::string& name, size_t limit) {
    auto m = findMember(archive, name);
    if (!m) return std::unexpected(m.error());
    if (!*m) return fail("file does not exist", ENOENT);
    // The size is checked before allocation, so a large header size cannot force a large buffer.
    if ((*m)->h.size > int64_t(limit))
        return fail(name + ": larger than " + std::to_string(limit) + " bytes");
    std::string data(size_t((*m)->h.size), '\0');
    if (auto r = readFull(*(*m)->tar, data.data(), data.size()); !r) return fail((*m)->h.name, r.error());
    return data;
}

// "layer 2 (sha256:...)": which layer a failure belongs to, counted from 1.
std::string layerName(size_t i, const std::string& what) {
    return "layer " + std::to_string(i + 1) + " (" + what + ")";
}

// label names the layer in the errors of its content ("layer 2 (sha256:...)"); a missing member and a
// digest mismatch keep their own texts.
Result<> applyMember(const std::string& archive, const std::string& member, const std::string& digest, Unpacker& u,
                     const std::string& label) {
    auto m = findMember(archive, member);
    if (!m) return std::unexpected(m.error());
    if (!*m) return fail(member + ": not in the archive");
    TarReader& content = *(*m)->tar;
    // Errors from the content get the layer label in front. A Mismatch error passes on unchanged,
    // so its text names only the two digests.
    auto named = [&](const Error& e) { return e.kind == ErrorKind::Mismatch ? std::unexpected(e) : fail(label, e); };
    // Docker-save layers carry no digest and are applied straight from the archive.
    if (digest.empty()) {
        if (auto r = u.apply(content); !r) return named(r.error());
        return {};
    }
    // The verifier hashes what the unpacker reads, and drain reads any bytes left after the tar
    // end. The hash therefore covers the whole blob, and close compares it with the expected
    // digest.
    auto v = newVerifier(std::make_unique<MemberContent>(content), digest);
    if (auto r = u.apply(*v); !r) return named(r.error());
    if (auto r = drain(*v); !r) return named(r.error());
    return v->close();
}

std::string blobName(const std::string& digest) {
    std::string_view d = digest;
    // Only a "sha256:" prefix is removed; any other digest text is used whole as the file name.
    if (d.starts_with("sha256:")) d.remove_prefix(7);
    return "blobs/sha256/" + std::string(d);
}

Result<Image> importLayout(const std::string& path, Unpacker& u, const Manifest& index) {
    Image img;
    // Only the index's first entry is used. Its digest becomes the image digest even when it names
    // a nested index, while Manifest follows down to the manifest actually read.
    const Descriptor& first = index.manifests.front();
    img.digest = first.digest;
    auto text = readMember(path, blobName(first.digest), kIndexLimit);
    if (!text) return std::unexpected(text.error());
    auto doc = parseManifest(*text);
    if (!doc) return std::unexpected(doc.error());
    img.Manifest = first.digest;
    // A document with manifests is itself an index. Its "amd64" entry is taken, or else its first
    // entry, and that one is read as the manifest; entries not chosen are never read.
    if (!doc->manifests.empty()) {
        auto picked = pickPlatform(doc->manifests, "amd64");
        const Descriptor chosen = picked ? *picked : doc->manifests.front();
        auto inner = readMember(path, blobName(chosen.digest), kIndexLimit);
        if (!inner) return std::unexpected(inner.error());
        doc = parseManifest(*inner);
        if (!doc) return std::unexpected(doc.error());
        img.Manifest = chosen.digest;
    }
    auto config = readMember(path, blobName(doc->config.digest), kConfigLimit);
    if (!config) return std::unexpected(config.error());
    if (auto r = fillConfig(img, *config, doc->config.digest); !r) return std::unexpected(r.error());
    if (doc->layers)
        for (size_t i = 0; i < doc->layers->size(); i++) {
            const auto& l = (*doc->layers)[i];
            // Rejects a layer media type with no known compression before any of its content is
            // unpacked.
            if (auto c = layerCompression(l.mediaType); !c) return std::unexpected(c.error());
            if (auto r = applyMember(path, blobName(l.digest), l.digest, u, layerName(i, l.digest)); !r)
                return std::unexpected(r.error());
        }
    // Runs after all layers, so damage in the compressed archive's trailer, past every member
    // read, still fails the import.
    if (auto r = checkWhole(path); !r) return std::unexpected(r.error());
    img.layers = doc->layers;
    return img;
}

Result<Image> importArchive(const std::string& path, Unpacker& u) {
    // Detection tries a layout first, then a docker-save archive, then a plain tar. A missing or
    // unparsable index.json or manifest.json only moves on to the next kind.
    if (auto text = readMember(path, "index.json", kIndexLimit)) {
        if (auto index = parseManifest(*text); index && !index->manifests.empty()) return importLayout(path, u, *index);
    }
    if (auto text = readMember(path, "manifest.json", kIndexLimit)) {
        // The first element of the save list; any other shape is not a docker-save archive.
        struct SaveEntry {
            std::string Config;
            std::vector<std::string> repoTags, layers;
        };
        std::optional<SaveEntry> first;
        try {
            auto list = json::parse(*text);
            if (list.is_array() && !list.empty()) {
                SaveEntry e;
                // Every element must be an object whose Config is a string and whose RepoTags and
                // Layers, where present, are string arrays. One bad element throws, which leaves
                // first empty, so the archive is treated as a plain tar. Only the first element is
                // imported.
                for (auto& el : list) {
                    if (!el.is_object()) throw std::runtime_error("not an object");
                    (void)str(el, "Config");
                    for (const char* k : {"RepoTags", "Layers"})
                        if (auto it = el.find(k); it != el.end() && !it->is_null()) (void)it->get<std::vector<std::string>>();
                }
                auto& el = list[0];
                e.Config = str(el, "Config");
                if (auto it = el.find("RepoTags"); it != el.end() && !it->is_null()) e.repoTags = it->get<std::vector<std::string>>();
                if (auto it = el.find("Layers"); it != el.end() && !it->is_null()) e.layers = it->get<std::vector<std::string>>();
                if (!e.Config.empty()) first = e;
            }
        } catch (const std::exception&) {
        }
        if (first) {
            auto config = readMember(path, first->Config, kConfigLimit);
            if (!config) return std::unexpected(config.error());
            Image img;
            // With no manifest, the configuration's own SHA-256 serves as the digest, Manifest and
            // Config.
            img.digest = sha256Digest(*config);
            if (!first->repoTags.empty()) img.Ref = first->repoTags[0];
            if (auto r = fillConfig(img, *config, img.digest); !r) return std::unexpected(r.error());
            img.Manifest = img.digest;
            img.layers.emplace();
            for (size_t i = 0; i < first->layers.size(); i++) {
                if (auto r = applyMember(path, first->layers[i], "", u, layerName(i, first->layers[i])); !r)
                    return std::unexpected(r.error());
                // Each layer descriptor records only the media type; the digest stays empty and
                // the size 0.
                img.layers->push_back(Descriptor{"application/vnd.docker.image.rootfs.diff.tar", "", 0, std::nullopt});
            }
            if (auto r = checkWhole(path); !r) return std::unexpected(r.error());
            return img;
        }
    }
    auto f = FileReader::openRegular(path);
    if (!f) return std::unexpected(f.error());
    // The hash covers the file's bytes as stored, compressed or not, and drain feeds any bytes
    // after the tar end into it as well.
    HashingReader h(**f);
    if (auto r = u.apply(h); !r) return std::unexpected(r.error());
    (void)drain(h);
    Image img;
    // Layers stay absent for a plain import.
    img.digest = img.Manifest = img.Config = h.digest();
    img.env = std::vector<std::string>{kDefaultPath};
    return img;
}

// Removes an uncommitted build folder on every way out.

}  // namespace

Result<std::pair<Image, std::string>> Store::Import(const std::string& path, const std::string& ref,
                                                    std::string_view arch, bool chown) const {
    // A device or a FIFO would never end, or block the second of the several opens an import makes.
    if (auto f = FileReader::openRegular(path); !f) return std::unexpected(f.error());
    // Removes leftovers of earlier imports that were killed before cleaning up.
    removeStaleTmp();
    auto tmp = tmpDir();
    if (!tmp) return std::unexpected(tmp.error());
    // Layers unpack into rootfs inside the temporary folder, which is handed to commit. keep() is
    // called only after commit succeeds, and the tests expect tmp/ to be empty after any failure.
    std::string root = tmp->path() + "/rootfs";
    if (auto r = mkdirAll(root, 0755); !r) return std::unexpected(r.error());
    Unpacker u;
    u.root = root;
    u.chown = chown;
    auto img = importArchive(path, u);
    if (!img) return std::unexpected(img.error());
    u.finish();
    if (!ref.empty()) img->Ref = ref;
    // The configuration's architecture wins. The caller's is used only when none was found, after
    // archOf normalizes it; the tests show "x86_64" stored as "amd64".
    if (img->arch.empty()) img->arch = archOf(arch);
    if (!validDigest(img->digest)) return fail("bad digest " + quote(img->digest));
    std::string a = archOf(img->arch);
    // The normalized architecture must pass plainID because it forms part of the image ID;
    // "../../x" fails here.
    if (!plainID(a)) return fail("image architecture " + quote(img->arch) + " cannot name an image");
    std::string id = imageID(img->digest, img->arch);
    // An image already stored under the same ID is returned as stored. The ref is not applied, no
    // tag is written, and tmp is not kept.
    if (auto stored = lookup(id)) return std::pair{*stored, id};
    if (auto r = commit(tmp->path(), id, *img); !r) return std::unexpected(r.error());
    tmp->keep();
    if (!ref.empty()) {
        // A ref that does not parse stays in the record but gets no tag file, and a failure to
        // write the tag does not fail the import.
        if (auto parsed = parseRef(ref)) (void)rememberTag(img->arch, id, *parsed);
    }
    return std::pair{*img, id};
}

}  // namespace kiv::oci
