#include "cmd/kivrun/commands.h"

namespace kivrun {

Result<> rmtreeInner(Args args) {
    if (args.empty()) return fail("no folder");
    return notBuilt("rmtree");
}

}  // namespace kivrun
