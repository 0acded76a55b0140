/*
 * Answers whether an image is in the store. The lookup key is chosen in order: a given --id
 * (refused unless plainID), else an archive reference through findArchive, else a registry
 * reference parsed and matched with --arch. A missing image is not an error; it answers "ok":true
 * with "present":false. A found image gets imageAnswer plus "present":true.
 */
#include "cmd/kivrun/commands.h"
#include "cmd/kivrun/imageanswer.h"
#include "common/text.h"
#include "oci/store.h"

namespace kivrun {

Result<> cmdImage(Args args) {
    FlagSet fs("image");
    std::string store, ref, id, arch;
    fs.stringVar(store, "store", "", "image store folder");
    fs.stringVar(ref, "ref", "", "image reference");
    fs.stringVar(id, "id", "", "image id");
    fs.stringVar(arch, "arch", "amd64", "architecture");
    if (auto r = fs.parse(args); !r) return r;
    kiv::oci::Store st{store, nullptr};
    std::optional<kiv::oci::Image> img;
    if (!id.empty()) {
        // An id becomes part of a store path: only plain names are looked up.
        if (!plainID(id)) return fail("bad image id " + kiv::quote(id));
        img = st.lookup(id);
    } else if (kiv::oci::isArchiveRef(ref)) {
        std::tie(img, id) = st.findArchive(ref);
    } else {
        auto parsed = kiv::oci::parseRef(ref);
        if (!parsed) return std::unexpected(parsed.error());
        std::tie(img, id) = st.find(arch, *parsed);
    }
    if (!img) {
        emit(nlohmann::json{{"ok", true}, {"present", false}});
        return {};
    }
    auto a = imageAnswer(*img, id, false);
    a["present"] = true;
    emit(a);
    return {};
}

}  // namespace kivrun
