/*
 * Imports an archive file into the store, optionally filed under --ref, and answers with the image
 * and the elapsed milliseconds. --store and --file are required.
 */
#include <unistd.h>

#include "cmd/kivrun/commands.h"
#include "cmd/kivrun/imageanswer.h"
#include "oci/store.h"

namespace kivrun {

Result<> cmdImport(Args args) {
    FlagSet fs("import");
    std::string store, file, ref, arch;
    fs.stringVar(store, "store", "", "image store folder");
    fs.stringVar(file, "file", "", "archive");
    fs.stringVar(ref, "ref", "", "reference to file it under");
    fs.stringVar(arch, "arch", "amd64", "architecture");
    if (auto r = fs.parse(args); !r) return r;
    if (store.empty() || file.empty()) return fail("--store and --file are needed");
    auto start = std::chrono::steady_clock::now();
    kiv::oci::Store st{store, nullptr};
    // The last argument is true only when the effective uid is 0.
    auto r = st.Import(file, ref, arch, ::geteuid() == 0);
    if (!r) return std::unexpected(r.error());
    auto a = imageAnswer(r->first, r->second, false);
    a["ms"] = msSince(start);
    emit(a);
    return {};
}

}  // namespace kivrun
