// Resolving a path inside a folder tree that others shaped (an image, a layer, a project) as if that
// folder were "/": one name at a time, each opened path-only without following it, links read and
// resolved inside the root (at most 40 on one path), so neither a link nor ".." leads out of it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/fs.h"

namespace kiv {

using Names = std::vector<std::string>;

inline constexpr int kMaxLinks = 40;

// Splits at "/", dropping empty and "." parts; ".." is kept.
Names splitPath(std::string_view path);
std::string joinNames(const Names& names);

// The text of the link that the path-only descriptor stands for.
Result<std::string> readlinkFD(int fd);

// The openat2 system call; returns the descriptor or -errno.
int openat2Call(int dir, const char* path, uint64_t flags, uint64_t resolve);
using Openat2Fn = std::function<int(int, const char*, uint64_t, uint64_t)>;

bool sameFile(int a, int b);

// The file type (S_IFMT bits) of `name` in `dir`, not following a final link; -errno on failure.
int statAt(int dir, const std::string& name);

// Where a walk stopped; the caller turns it into its own error text.
enum class WalkStop {
    Open,       // a name could not be opened or made
    Link,       // a link could not be read, was empty, was refused or was one too many (ELOOP)
    NotFolder,  // a name that is not a folder has more names below it
    Refused,    // a name at the top of the root the caller keeps out of reach
};

struct InRootWalk {
    enum class Missing {
        Fail,    // a name that is not there stops the walk
        Create,  // folders are made for missing names (mode 0755)
        Keep,    // the rest of the path is kept as given, unopened (nothing below a missing name can be a link)
    };
    Missing missing = Missing::Fail;
    // The path and every link text are cleaned as rooted paths before they are walked ("l/../b" is "b"
    // whatever l is), as archive names are; otherwise ".." steps back over what was walked, as the kernel does.
    bool lexical = false;
    // Any link is a stop (Link, ELOOP).
    bool noLinks = false;
    // A name at the top of the root that may not be entered.
    std::function<bool(const std::string&)> refused;
    // The error of a stop; `at` are the resolved names up to and including the one it stopped at.
    std::function<Error(WalkStop, const Names& at, int err)> describe;
};

struct Walked {
    Fd fd;              // path-only: the last name opened, a copy of the root's descriptor when none
    Names names;        // the resolved path: no links, "." or ".."
    size_t opened = 0;  // names[0, opened) were opened; with Missing::Keep the rest are not there
    int missingErr = 0;  // why names[opened] could not be opened
};

Result<Walked> walkInRoot(int rootFd, Names path, const InRootWalk& how);

// The kernel's own resolution of `names` below the root (openat2, in root, no links) must reach the
// object `fd` stands for. A kernel without openat2 turns `off` on and nothing is checked from then on.
// The error keeps the kernel's errno; a different object is an error with errno 0.
Result<> recheckInRoot(int rootFd, int fd, const Names& names, const Openat2Fn& call, bool& off);

}  // namespace kiv
