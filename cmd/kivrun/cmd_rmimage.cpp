#include "cmd/kivrun/commands.h"
#include "cmd/kivrun/imageuse.h"
#include "sandbox/process_tree.h"
#include "oci/layer.h"
#include "oci/store.h"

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
    kiv::oci::Store st{store, nullptr};
    // Held from the check of the users to the end of the removal, so that an `up` recording a new
    // use either comes first or finds the image gone.
    auto lock = st.lock(id);
    if (!lock) return std::unexpected(lock.error());
    auto users = imageUsers(store, id, kives);
    if (!users.empty()) {
        emit(nlohmann::json{{"id", id}, {"in_use", true}, {"kives", users}, {"ok", false}});
        return {};
    }
    if (auto r = removeTree(st.imageDir(id)); !r) return r;
    (void)removeTree(store + "/refs/" + id);
    emit(nlohmann::json{{"ok", true}, {"removed", id}});
    return {};
}

}  // namespace kivrun
