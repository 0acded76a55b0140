// A streaming tar reader: ustar, PAX (path, linkpath, size, mtime, uid, gid), GNU long names and
// base-256 numbers. Our own rather than a library's, because layers need every type flag as written
// (contiguous files, global headers and unknown letters are skipped, never turned into files).
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "oci/stream.h"

namespace kiv::oci {

struct TarHeader {
    char typeflag = '0';
    std::string name;      // as written (prefix, PAX or GNU long name applied)
    std::string linkname;
    int64_t size = 0;      // content length that read() yields
    int64_t mode = 0;
    int64_t uid = 0, gid = 0;
    int64_t devmajor = 0, devminor = 0;
    int64_t mtimeSec = 0;
    long mtimeNsec = 0;
};

class TarReader : public Reader {
public:
    explicit TarReader(Reader& r) : r_(r) {}
    // The next entry's header; false at the end of the archive. Skips what is left of the current entry.
    Result<bool> next(TarHeader& h);
    // The current entry's content.
    Result<size_t> read(char* buf, size_t n) override;

private:
    Result<> skip(int64_t n);
    Result<std::string> readSpecial(int64_t size);

    Reader& r_;
    int64_t remain_ = 0;  // content bytes left in the current entry
    int64_t pad_ = 0;     // padding after them
};

}  // namespace kiv::oci
