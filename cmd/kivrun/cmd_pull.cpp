#include "cmd/kivrun/commands.h"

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
    return notBuilt("pull");
}

}  // namespace kivrun
