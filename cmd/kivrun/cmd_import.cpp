#include "cmd/kivrun/commands.h"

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
    return notBuilt("import");
}

}  // namespace kivrun
