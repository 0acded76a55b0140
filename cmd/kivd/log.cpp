#include "cmd/kivd/log.h"

#include "common/fs.h"
#include "common/text.h"

namespace kivd {

void logf(std::string_view msg) {
    // One write per line, so lines of concurrent tasks never mix.
    (void)kiv::writeAll(2, kiv::logLine("kivd ", msg));
}

}  // namespace kivd
