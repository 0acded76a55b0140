#include "cmd/kivrun/commands.h"

namespace kivrun {

Result<> cmdRmImage(Args args) {
    FlagSet fs("rmimage");
    std::string store, id;
    Multi kives;
    fs.stringVar(store, "store", "", "image store folder");
    fs.stringVar(id, "id", "", "image id");
    fs.multiVar(kives, "kives", "a folder whose subfolders are kives (repeat): one recording this image keeps it");
    if (auto r = fs.parse(args); !r) return r;
    if (store.empty() || !plainID(id)) return fail("--store and a plain --id are needed");
    return notBuilt("rmimage");
}

}  // namespace kivrun
