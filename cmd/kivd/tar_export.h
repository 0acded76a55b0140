// The tar export: named paths as a pax archive streamed in data frames.
//
// Our own small writer rather than libarchive's: the headers must be those of the standard pax
// writer the clients expect (a pax header only where a value does not fit ustar exactly, which
// libarchive's restricted mode ignores for sub-second times while its full mode adds more records),
// and the stream ends with the two zero blocks, not padded to 10 KiB records.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kivd {

struct Conn;

struct TarHeader {
    char type = '0';  // '0' file, '1' hard link, '2' symbolic link, '5' folder
    std::string name;
    std::string linkname;
    int64_t mode = 0;
    int64_t uid = 0;
    int64_t gid = 0;
    int64_t size = 0;
    int64_t mtimeSec = 0;
    int64_t mtimeNsec = 0;
};

// The header blocks of one entry: a pax extended header and its records first when a value does not
// fit the ustar header exactly, then the ustar header.
std::string tarHeaderBlocks(const TarHeader& h);

// A tar stream into a sink, through a 256 KiB buffer that goes out whole each time it fills.
class TarWriter {
public:
    using Sink = std::function<kiv::Result<>(std::string_view)>;
    explicit TarWriter(Sink sink);

    // One entry from the named paths' status; unreadable and vanished paths are left out.
    kiv::Result<> addPath(const std::string& path, int64_t uid, int64_t gid);
    // The end marker (two zero blocks), then the rest of the buffer.
    kiv::Result<> close();

private:
    kiv::Result<> write(std::string_view data);
    kiv::Result<> flush();
    kiv::Result<> copyFile(int fd, int64_t size, const std::string& path);

    Sink sink_;
    std::vector<char> buf_;
    size_t len_ = 0;
    std::map<std::pair<uint64_t, uint64_t>, std::string> links_;  // (device, inode) -> name written
};

// Writes the archive of `paths` (sorted; duplicates kept) as data frames on the connection. uid and gid
// are the sandbox user's: its files appear as root's.
kiv::Result<> writeTar(Conn& c, std::vector<std::string> paths, int64_t uid, int64_t gid);

}  // namespace kivd
