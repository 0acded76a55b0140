// Small root folders for throwaway sandboxes: busybox-static with its applets, and optionally the
// user tools (useradd, groupadd and their libraries) that kivd's user preparation runs.
#pragma once

#include <string>

#include "common/error.h"
#include "tests/support/temp_dir.h"

namespace kivtest {

// Writes a file, making its folders.
void writeFile(const std::string& path, const std::string& data, int mode = 0644);

// The shared busybox test root of this test program (built once, removed at exit). With userTools, a
// second root that also holds useradd/groupadd, /etc/login.defs and /etc/sudoers.d.
const std::string& busyboxRoot(bool userTools = false);

}  // namespace kivtest
