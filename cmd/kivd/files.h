// File status and walking: the stat and walk ops, and the root-file-system walker under the
// baseline and the change list.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "proto/stat_entry.h"

namespace kivd {

// Folders the baseline and the change list never look into.
extern const std::vector<std::string> kSkipDirs;

// One StatEntry per path, in order; a path whose status cannot be read is "missing".
std::vector<proto::StatEntry> statPaths(const std::vector<std::string>& paths);
proto::StatEntry statPath(const std::string& path);
proto::StatEntry statEntryOf(const std::string& path, const struct stat& st);

struct DirEntry {
    std::string name;
    unsigned char type;  // DT_* of the entry itself, links not followed
};
// Every name of a folder (not "." and ".."), in directory order; false when it cannot be opened. A
// read error keeps the names read so far; a link in the folder's place is not opened.
bool readDir(const std::string& dir, std::vector<DirEntry>& out);

// A link's target; empty when it cannot be read. sizeHint is the link's size from its status.
std::string readLink(const std::string& path, int64_t sizeHint);

struct WalkResult {
    std::vector<proto::StatEntry> entries;
    bool truncated = false;
};

// Depth first, names in byte order, links listed but never followed, shadowed folders left out,
// at most `limit` paths over all the trees.
WalkResult walkPaths(const std::vector<std::string>& paths, long long limit);

// path equals root or lies below it; no cleaning. The root "/" holds nothing but itself.
bool within(std::string_view path, std::string_view root);

// True when a path is skipped: keep paths reopen their subtrees and the folders leading to them.
class Skipper {
public:
    Skipper(std::vector<std::string> keep, std::vector<std::string> skip)
        : keep_(std::move(keep)), skip_(std::move(skip)) {}
    bool operator()(std::string_view path) const;

private:
    std::vector<std::string> keep_, skip_;
};

using SkipTest = std::function<bool(std::string_view)>;
using Visit = std::function<void(const std::string& path, const struct stat& st)>;

// Walks "/" depth first in directory order, staying on the file system of "/"; "/" itself is not
// visited, skipped paths are neither read nor entered, links are never followed. Errors are ignored.
void walkRoot(const SkipTest& skip, const Visit& visit);

// The JSON reply bodies of the stat and walk ops.
std::string statReply(const std::vector<std::string>& paths);
std::string walkReply(const std::vector<std::string>& paths, long long wait);

}  // namespace kivd
