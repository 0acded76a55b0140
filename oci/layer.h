// Layer unpacking: applies tar layers with whiteouts onto one root folder. Every path it creates,
// changes or removes lies inside Root; links that layers create are resolved inside Root, never
// followed by the operating system.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>
#include <sys/types.h>

#include "common/error.h"
#include "common/fs.h"
#include "oci/stream.h"

namespace kiv::oci {

struct DirMeta {
    std::string path;  // under Root
    mode_t mode = 0;
    timespec mtime{};
};

class Unpacker {
public:
    std::string root;
    bool chown = false;  // owners from the archive and device nodes, as root only

    // Applies one layer (compressed or not) read from r.
    Result<> apply(Reader& r);
    // After the last layer: the remembered directories' modes and times.
    void finish();

private:
    struct Parent {
        std::string name;  // the parent's cleaned name as the layer wrote it
        std::vector<std::string> resolved;
        Fd fd;
        uint64_t generation = 0;
    };
    Result<> openRoot();
    Result<int> parentOf(const std::vector<std::string>& comps, const std::string& name, std::string& relOut);

    std::optional<std::map<std::string, DirMeta>> dirs;
    Fd rootFd_;
    Parent cache_;
    bool noOpenat2_ = false;  // the kernel lacks openat2: no re-check of opened parents
    uint64_t generation_ = 1;  // bumped by every removal: cached parents may be gone
    std::vector<char> buf_;
};

// The path under root for a name from a layer, links on the way resolved inside root.
Result<std::string> safeJoin(const std::string& root, const std::string& name);

}  // namespace kiv::oci
