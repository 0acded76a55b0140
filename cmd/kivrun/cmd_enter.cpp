#include "cmd/kivrun/commands.h"

namespace kivrun {

Result<> cmdEnter(Args args) {
    FlagSet fs("enter");
    std::string kiv, wd;
    fs.stringVar(kiv, "kiv", "", "the kiv's folder");
    fs.stringVar(wd, "wd", "/", "working folder inside");
    if (auto r = fs.parse(args); !r) return r;
    return notBuilt("enter");
}

}  // namespace kivrun
