// StatEntry: the status of one path in the stat, walk and changes replies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace proto {

struct StatEntry {
    std::string path;
    std::string type;  // "dir", "file", "symlink", "other" or "missing"
    uint32_t mode = 0;  // permission, set-id and sticky bits
    int64_t size = 0;   // 0 for a folder
    int64_t mtimeNs = 0;
    int64_t ctimeNs = 0;
    uint64_t ino = 0;
    uint64_t nlink = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::string link;  // a symbolic link's target
};

// Appends the compact JSON object, keys in field order, zero values left out except path, type, uid
// and gid. A non-empty kind goes first as "kind" (the changes list's element).
void appendStatEntry(std::string& out, const StatEntry& e, std::string_view kind = {});

// Appends a JSON text, invalid UTF-8 replaced by U+FFFD.
void appendJSONString(std::string& out, std::string_view s);

}  // namespace proto
