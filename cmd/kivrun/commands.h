// The handlers of kivrun's commands, one file each (cmd_<name>.cpp), and the dispatcher.
// A handler takes the arguments after COMMAND; on success it has written its one answer with emit
// (except rmtree, which prints nothing, and enter and init, which replace the process).
#pragma once

#include "cmd/kivrun/cli.h"

namespace kivrun {

Result<> cmdProbe(Args args);
Result<> cmdPull(Args args);
Result<> cmdImport(Args args);
Result<> cmdImage(Args args);
Result<> cmdRmImage(Args args);
Result<> cmdUp(Args args);
// `stop` (remove false) and `rm` (remove true) share one flag set named "stop".
Result<> cmdStop(Args args, bool remove);
Result<> cmdRm(Args args);
Result<> cmdStatus(Args args);
Result<> cmdEnter(Args args);
Result<> cmdInit(Args args);
// Hidden `rmtree FOLDER`: empties FOLDER from inside a user namespace; prints nothing on success.
Result<> rmtreeInner(Args args);
// Hidden `probe-inner DIR [FUSE]`: always answers itself and never fails.
void probeInner(Args args);
Result<> cmdVersion(Args args);

// Runs kivrun with its whole argv and returns the exit status.
int run(int argc, char** argv);

}  // namespace kivrun
