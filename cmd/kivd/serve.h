#pragma once

#include "cmd/kivd/config.h"

namespace kivd {

// Serves one accepted connection: reads and checks its request, runs the op, closes the descriptor.
void serve(int fd, Config cfg);

}  // namespace kivd
