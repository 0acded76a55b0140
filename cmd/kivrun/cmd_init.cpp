#include "cmd/kivrun/commands.h"
#include "sandbox/init_stage.h"

namespace kivrun {

// Runs inside the launcher's new namespaces; takes no flags, only the path of spec.json.
Result<> cmdInit(Args args) { return stageInit(std::vector<std::string>(args.begin(), args.end())); }

}  // namespace kivrun
