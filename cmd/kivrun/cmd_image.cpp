#include "cmd/kivrun/commands.h"

namespace kivrun {

Result<> cmdImage(Args args) {
    FlagSet fs("image");
    std::string store, ref, id, arch;
    fs.stringVar(store, "store", "", "image store folder");
    fs.stringVar(ref, "ref", "", "image reference");
    fs.stringVar(id, "id", "", "image id");
    fs.stringVar(arch, "arch", "amd64", "architecture");
    if (auto r = fs.parse(args); !r) return r;
    return notBuilt("image");
}

}  // namespace kivrun
