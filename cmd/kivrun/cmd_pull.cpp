/*
 * Brings an image into the store and answers with it and the elapsed milliseconds. A reference
 * that names an archive is first looked up among remembered archives; only on a miss is it
 * imported and remembered. Any other reference is parsed and pulled from a registry within
 * --timeout. The pull reports byte progress as JSON lines and one text line per layer on standard
 * error, keeping standard output for the answer.
 */
#include <cstdio>
#include <memory>
#include <optional>
#include <unistd.h>

#include "cmd/kivrun/commands.h"
#include "cmd/kivrun/imageanswer.h"
#include "oci/registry.h"
#include "oci/store.h"

namespace kivrun {

using namespace std::chrono_literals;

namespace {

// {"progress":{"bytes":N,"total":M}} on standard error: the first call, then at most every 200 ms,
// and always when done reaches the total.
std::function<void(uint64_t, uint64_t)> progressLine() {
    // The shared pointer gives every copy of the returned function one common last-print time.
    // While it is empty, the first call always prints. Example: calls at 0, 50 and 250 ms with
    // done below total print at 0 and 250; a call at 260 ms with done equal to total prints
    // anyway.
    auto last = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
    return [last](uint64_t done, uint64_t total) {
        auto now = std::chrono::steady_clock::now();
        if (*last && now - **last < 200ms && done != total) return;
        *last = now;
        nlohmann::ordered_json line = {{"progress", {{"bytes", done}, {"total", total}}}};
        std::string text = line.dump() + "\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    };
}

}  // namespace

Result<> cmdPull(Args args) {
    FlagSet fs("pull");
    std::string store, ref, arch;
    std::chrono::nanoseconds timeout;
    fs.stringVar(store, "store", "", "image store folder");
    fs.stringVar(ref, "ref", "", "image reference");
    fs.stringVar(arch, "arch", "amd64", "architecture");
    fs.durationVar(timeout, "timeout", 1h, "give up after");
    if (auto r = fs.parse(args); !r) return r;
    if (store.empty() || ref.empty()) return fail("--store and --ref are needed");
    bool chown = ::geteuid() == 0;

    if (auto path = kiv::oci::archivePath(ref)) {
        auto start = std::chrono::steady_clock::now();
        kiv::oci::Store st{store, nullptr};
        auto [img, id] = st.findArchive(ref);
        if (!img) {
            auto r = st.Import(*path, "", arch, chown);
            if (!r) return std::unexpected(r.error());
            std::tie(img, id) = *r;
            (void)st.rememberArchive(ref, id);
        }
        auto a = imageAnswer(*img, id, false);
        a["ms"] = msSince(start);
        emit(a);
        return {};
    }
    auto parsed = kiv::oci::parseRef(ref);
    if (!parsed) return std::unexpected(parsed.error());
    auto ctx = kiv::oci::Context::withTimeout(timeout);
    auto start = std::chrono::steady_clock::now();
    kiv::oci::Client client;
    kiv::oci::Store st{store, progressLine()};
    auto layerLine = [](int i, int n, const std::string& digest, int64_t size) {
        std::fprintf(stderr, "layer %d/%d %s %lld bytes\n", i, n, digest.c_str(), (long long)size);
        std::fflush(stderr);
    };
    auto r = st.pull(ctx, client, arch, chown, *parsed, layerLine);
    if (!r) return std::unexpected(r.error());
    // Only the registry path passes true here; both archive paths pass false.
    auto a = imageAnswer(r->first, r->second, true);
    a["ms"] = msSince(start);
    emit(a);
    return {};
}

}  // namespace kivrun
