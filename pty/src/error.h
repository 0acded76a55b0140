// The terminal service uses the tree's one error value.
#pragma once

#include "common/error.h"

namespace vantor {

using kiv::Error;
using kiv::ErrorKind;
using kiv::fail;
using kiv::failNumberedOs;
using kiv::numberedOsError;
using kiv::Result;
using kiv::withContext;

}  // namespace vantor
