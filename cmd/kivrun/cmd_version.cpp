#include <cstdio>
#include <string>

#include "cmd/kivrun/commands.h"

namespace kivrun {

// Further arguments are ignored.
Result<> cmdVersion(Args) {
    std::string line = std::string(kVersionLabel) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return {};
}

}  // namespace kivrun
