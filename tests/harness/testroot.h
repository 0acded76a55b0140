// Small root folders for throwaway sandboxes: busybox-static with its applets, and optionally the
// user tools (useradd, groupadd and their libraries) that kivd's user preparation runs.
#pragma once

#include <string>

#include "common/error.h"

namespace kivtest {

// A world-readable temporary folder removed (recursively) on destruction.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "kivtest");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

// Removes a tree without following links or crossing into other file systems.
void removeTree(const std::string& path);

// Writes a file, making its folders.
void writeFile(const std::string& path, const std::string& data, int mode = 0644);

// The shared busybox test root of this test program (built once, removed at exit). With userTools, a
// second root that also holds useradd/groupadd, /etc/login.defs and /etc/sudoers.d.
const std::string& busyboxRoot(bool userTools = false);

}  // namespace kivtest
