#include "cmd/kivrun/commands.h"

namespace kivrun {

Result<> cmdStatus(Args args) {
    FlagSet fs("status");
    std::string kiv, portFile;
    fs.stringVar(kiv, "kiv", "", "the kiv's folder");
    fs.stringVar(portFile, "port-file", "", "kivd's port file");
    if (auto r = fs.parse(args); !r) return r;
    return notBuilt("status");
}

}  // namespace kivrun
