// Lexical path helpers in the manner kivrun's commands need them.
#pragma once

#include "common/path.h"

namespace kivrun {

using kiv::absPath;
using kiv::cleanPath;
using kiv::joinPath;

}  // namespace kivrun
