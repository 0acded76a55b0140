#include <unistd.h>

#include "cmd/kivrun/commands.h"

namespace kivrun {

void probeInner(Args args) {
    nlohmann::json answer;
    answer["uid"] = getuid();
    answer["error"] = args.empty() ? "no dir" : "probe-inner: not built yet";
    emit(answer);
}

}  // namespace kivrun
