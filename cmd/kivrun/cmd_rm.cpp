/*
 * rm is stop followed by removal of the kiv's folder.
 */
#include "cmd/kivrun/commands.h"

namespace kivrun {

Result<> cmdRm(Args args) { return cmdStop(args, true); }

}  // namespace kivrun
