#include "cmd/kivrun/commands.h"

namespace kivrun {

// Runs inside the launcher's new namespaces; takes no flags, only the spec file.
Result<> cmdInit(Args args) {
    if (args.empty()) return fail("init: no spec");
    return notBuilt("init");
}

}  // namespace kivrun
