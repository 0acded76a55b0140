// The first-boot baseline: one small signature per path of the root file system, kept as a tree
// (parent index and name per path) so 400,000 paths cost about 30 MB in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "common/error.h"

namespace kivd {

inline constexpr const char* kBaselinePath = "/opt/tarvik/state/baseline.gz";

struct Sig {
    int64_t mt = 0;
    int64_t ct = 0;
    int64_t size = 0;
    uint64_t ino = 0;
    uint32_t mode = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    uint8_t kind = 0;  // 'd', 'f', 'l' or 'o'
    bool operator==(const Sig&) const = default;
};

// Folders carry no times and no size: entries coming and going do not change them.
Sig entrySig(const struct stat& st);

class Baseline {
public:
    static constexpr uint32_t kTop = 0xFFFFFFFE;   // the parent of the paths directly below "/"
    static constexpr uint32_t kNone = 0xFFFFFFFF;  // not recorded
    // More would not fit the memory a sandbox daemon should take; a corrupt file claiming more is refused.
    static constexpr uint32_t kMaxEntries = 8u << 20;

    size_t size() const { return nodes_.size(); }
    const Sig& sig(uint32_t i) const { return nodes_[i].sig; }
    // The entry `name` directly below `parent` (kTop for "/"); kNone when not recorded.
    uint32_t find(uint32_t parent, std::string_view name) const;
    // The entry of an absolute path as the root walk forms it; kNone when not recorded.
    uint32_t find(std::string_view path) const;
    std::string path(uint32_t i) const;

    // Adds an entry; fails on a repeated name, a parent that is not a recorded folder or a bad name.
    kiv::Result<uint32_t> add(uint32_t parent, std::string_view name, const Sig& sig);

    // Reads a baseline file; fails on anything that BaselineWriter did not write whole.
    static kiv::Result<Baseline> decode(const std::string& path);

private:
    struct Node {
        Sig sig;
        uint32_t parent;
        uint32_t nameOff;
        uint8_t nameLen;
    };
    std::string_view name(const Node& n) const { return std::string_view(names_).substr(n.nameOff, n.nameLen); }
    size_t slot(uint32_t parent, std::string_view name) const;
    void grow();

    std::vector<Node> nodes_;
    std::string names_;
    std::vector<uint32_t> index_;  // open addressing: entry + 1, 0 for a free slot
};

// Writes a baseline file as a stream of entries, each naming its parent by the order it was added in.
// Encoding inside gzip: "KIVBASE" and a version byte; per entry 'e', varint parent + 1 (0 at the top),
// name length byte, name, kind byte, varints mode, uid, gid, ino, zigzag varints mt, ct, size; at the
// end 'z' and the varint entry count.
class BaselineWriter {
public:
    static kiv::Result<BaselineWriter> create(const std::string& path);
    BaselineWriter(BaselineWriter&&) noexcept;
    ~BaselineWriter();
    // The new entry's number.
    kiv::Result<uint32_t> add(uint32_t parent, std::string_view name, const Sig& sig);
    // Writes the end record and closes the stream.
    kiv::Result<> finish();
    uint32_t count() const { return count_; }

private:
    explicit BaselineWriter(void* gz) : gz_(gz) {}
    kiv::Result<> put(std::string_view bytes);
    void* gz_ = nullptr;  // gzFile
    std::string buf_;
    uint32_t count_ = 0;
};

// Tracks the folders above the path a pre-order root walk visits, with a value for each (an entry of
// the baseline, or kNone below a folder that is not recorded).
class ParentTrack {
public:
    // The value of the visited path's folder: kTop at the top, kNone when that folder is not tracked.
    uint32_t parentOf(std::string_view path);
    void pushDir(std::string path, uint32_t value) { stack_.emplace_back(std::move(path), value); }

private:
    std::vector<std::pair<std::string, uint32_t>> stack_;
};

// Records the baseline of the root file system: first boot only, before kivd listens. Returns the
// number of paths recorded.
std::pair<long, kiv::Result<>> writeBaseline();

// The baseline, loaded once; "no baseline: ..." when there is none.
kiv::Result<std::shared_ptr<const Baseline>> loadBaseline();

}  // namespace kivd
