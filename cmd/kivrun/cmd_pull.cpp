#include <unistd.h>

#include "cmd/kivrun/commands.h"
#include "cmd/kivrun/imageanswer.h"
#include "oci/store.h"

namespace kivrun {

using namespace std::chrono_literals;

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

    if (auto path = kiv::oci::ArchivePath(ref)) {
        auto start = std::chrono::steady_clock::now();
        kiv::oci::Store st{store, nullptr};
        auto [img, id] = st.FindArchive(ref);
        if (!img) {
            auto r = st.Import(*path, "", arch, chown);
            if (!r) return std::unexpected(r.error());
            std::tie(img, id) = *r;
            (void)st.RememberArchive(ref, id);
        }
        auto a = imageAnswer(*img, id, false);
        a["ms"] = msSince(start);
        emit(a);
        return {};
    }
    return notBuilt("pull");
}

}  // namespace kivrun
