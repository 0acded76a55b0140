// pull: resolve, lock, stream every layer through its digest check into the unpacker, commit.
#include <chrono>
#include <thread>

#include "common/tree.h"
#include "common/text.h"
#include "oci/layer.h"
#include "oci/registry.h"
#include "oci/store.h"
#include "oci/stream.h"

namespace kiv::oci {

namespace {

bool isMismatch(const Error& e) { return e.kind == ErrorKind::Mismatch; }

// Streams one layer blob into the unpacker. When read is set, the data passes through counted so
// the callback sees byte counts; otherwise raw goes straight to apply. The error returned comes
// from whichever of apply, drain and close fails first.
Result<> applyBlob(const Context& ctx, Client& client, Unpacker& u, const std::string& digest, const Ref& r,
                   const std::function<void(uint64_t)>& read) {
    auto blob = client.openBlob(ctx, digest, r);
    if (!blob) return std::unexpected(blob.error());
    // On an error below the blob closes itself; only the last close's verdict is asked for.
    Reader& raw = **blob;
    CountingReader counted(raw, read);
    Reader& stream = read ? static_cast<Reader&>(counted) : raw;
    if (auto a = u.apply(stream); !a) return a;
    // The Verifier behind openBlob judges the digest only after a read returns 0 bytes, so
    // whatever apply left unread is consumed before close can give its verdict.
    if (auto d = drain(stream); !d) return d;
    return (*blob)->close();
}


}  // namespace

Result<std::pair<Image, std::string>> Store::pull(const Context& ctx, Client& client, std::string_view arch, bool chown,
                                                  const Ref& r, const LayerFunc& onLayer) const {
    if (!plainID(archOf(arch))) return fail("bad architecture " + quote(arch));
    removeStaleTmp();
    if (auto [img, id] = find(arch, r); img) return std::pair{*img, id};

    auto resolved = client.resolve(ctx, arch, r);
    if (!resolved) return std::unexpected(resolved.error());
    Image record = std::move(*resolved);
    // A digest written in the reference wins over the one resolve reported; the image id is built
    // from it and the architecture.
    std::string digest = r.digest.empty() ? record.digest : r.digest;
    if (!validDigest(digest)) return fail("bad digest " + quote(digest));
    std::string id = imageID(digest, arch);

    auto lk = lock(id);
    if (!lk) return std::unexpected(lk.error());

    // find ran before the lock was held, so the id is looked up again under the lock; an image
    // stored in between is returned instead of being pulled twice.
    if (auto stored = lookup(id)) {
        (void)rememberTag(arch, id, r);
        return std::pair{*stored, id};
    }

    auto tmp = tmpDir();
    if (!tmp) return std::unexpected(tmp.error());
    std::string root = tmp->path() + "/rootfs";
    if (auto m = mkdirAll(root, 0755); !m) return std::unexpected(m.error());
    Unpacker u;
    u.root = root;
    u.chown = chown;

    const std::vector<Descriptor> none;
    // A record without a layers list unpacks nothing and still commits the empty rootfs.
    const std::vector<Descriptor>& layers = record.layers ? *record.layers : none;
    uint64_t total = 0, done = 0;
    // Sizes below zero count as 0: sizes 100, -1 and 50 give a total of 150.
    for (auto& l : layers) total += uint64_t(std::max<int64_t>(l.size, 0));
    if (Bytes) Bytes(0, total);
    auto progress = [&](uint64_t k) {
        done += k;
        if (Bytes) Bytes(done, total);
    };

    int n = int(layers.size());
    for (int i = 0; i < n; i++) {
        const Descriptor& l = layers[size_t(i)];
        uint64_t start = done;
        Result<> last;
        for (int attempt = 0; attempt < 3; attempt++) {
            if (attempt == 1) std::this_thread::sleep_for(std::chrono::seconds(2));
            if (attempt == 2) std::this_thread::sleep_for(std::chrono::seconds(4));
            // Progress goes back to this layer's start on each attempt, so a 100-byte layer that
            // failed after 60 bytes does not report 160 once retried.
            done = start;
            last = applyBlob(ctx, client, u, l.digest, r, progress);
            if (last) break;
            // A stream that failed its digest has already changed the root: a retry onto it could
            // leave the bad layer's files in an image reported as good.
            if (isMismatch(last.error()) || ctx.done()) break;
        }
        // Layer numbers in the message and for onLayer count from one, so the second of five reads
        // "layer 2/5".
        if (!last)
            return fail("layer " + std::to_string(i + 1) + "/" + std::to_string(n), last.error());
        if (onLayer) onLayer(i + 1, n, l.digest, l.size);
    }

    u.finish();
    record.digest = digest;
    // keep is reached only after commit succeeds, so every earlier return leaves tmp without it.
    if (auto c = commit(tmp->path(), id, record); !c) return std::unexpected(c.error());
    tmp->keep();
    (void)rememberTag(arch, id, r);
    return std::pair{record, id};
}

}  // namespace kiv::oci
