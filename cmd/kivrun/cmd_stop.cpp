#include "cmd/kivrun/commands.h"

namespace kivrun {

Result<> cmdStop(Args args, bool remove) {
    FlagSet fs("stop");
    std::string kiv, bwrap;
    fs.stringVar(kiv, "kiv", "", "the kiv's folder");
    fs.stringVar(bwrap, "bwrap", "", "bwrap to use");
    if (auto r = fs.parse(args); !r) return r;
    if (kiv.empty()) return fail("--kiv is needed");
    return notBuilt(remove ? "rm" : "stop");
}

}  // namespace kivrun
