// File operations inside a sandbox root that is not yet "/": every path is resolved one name at a
// time with links followed as if the root were "/", so a link in the image can never make a file or
// a mount land outside the root or inside its /proc, /dev or /sys.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/fs.h"
#include "common/in_root.h"

namespace kivrun {

using Names = kiv::Names;
using kiv::joinNames;
using kiv::openat2Call;
using kiv::readlinkFD;
using kiv::sameFile;
using kiv::splitPath;
using kiv::statAt;

// An object opened path-only inside the root and the names of its resolved path (no links, no "..").
struct Opened {
    kiv::Fd fd;
    Names names;
};

// The folder that would hold a path, its resolved names and the last name of the path.
struct ParentDir {
    kiv::Fd fd;
    Names names;
    std::string last;
};

class RootFS {
public:
    static kiv::Result<RootFS> open(const std::string& path);  // openRoot

    RootFS(RootFS&&) = default;
    RootFS& operator=(RootFS&&) = default;

    void close() { fd_.reset(); }

    const std::string& path() const { return path_; }
    int fd() const { return fd_.get(); }

    // Top-level names no path may pass through (the caller adds proc, dev and sys once mounted).
    std::set<std::string> special;
    // The openat2 re-check is off: the kernel cannot do it.
    bool noOpenat2 = false;
    // /proc/self/fd was there at open: mount targets are named through the held descriptor.
    bool procFD = false;
    // The re-check's system call; tests replace it to play a kernel without openat2.
    kiv::Openat2Fn openat2Fn = openat2Call;

    kiv::Result<Opened> walk(std::string_view path, bool create, std::string_view allow = {});
    kiv::Result<> check(int fd, const Names& names);
    kiv::Result<ParentDir> parent(std::string_view path, std::string_view allow = {});
    kiv::Result<Opened> ensure(std::string_view path, bool isDir, std::string_view allow = {});
    std::string target(int fd, const Names& names) const;

    kiv::Result<> ensureDirIn(std::string_view path);
    kiv::Result<> chmodIn(std::string_view path, mode_t mode);
    kiv::Result<> mountIn(std::string_view path, bool isDir, std::string_view allow,
                          const std::function<kiv::Result<>(const std::string&)>& action);
    kiv::Result<> bindIn(const std::string& source, std::string_view path, bool isDir, bool ro, bool recursive);
    kiv::Result<> bindAt(const std::string& source, int fd, const Names& names, bool ro, bool recursive);
    kiv::Result<Opened> reopen(const Names& names);

private:
    RootFS() = default;
    std::string path_;
    kiv::Fd fd_;
};

// "kiv root: /REL: WHY"
kiv::Error pathError(std::string_view rel, const std::string& why, int err = 0);

}  // namespace kivrun
