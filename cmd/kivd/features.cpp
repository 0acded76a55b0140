#include "cmd/kivd/features.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fs.h"

namespace kivd {

void initShadows(const std::string&, const config&) {}
void checkShadows(const config&) {}
void removeMade() {}

// Until the baseline walk exists, an empty gzip stream marks the first boot as done, so later starts
// keep the first-boot-only work (the home chown) off.
std::pair<long, kiv::Result<>> writeBaseline() {
    static const unsigned char emptyGzip[] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    ::mkdir("/opt", 0755);
    ::mkdir("/opt/tarvik", 0755);
    if (::mkdir("/opt/tarvik/state", 0700) != 0 && errno != EEXIST)
        return {0, kiv::failOS("mkdir", "/opt/tarvik/state")};
    auto r = kiv::writeFileAtomic("/opt/tarvik/state/baseline.gz",
                                  std::string_view(reinterpret_cast<const char*>(emptyGzip), sizeof emptyGzip), 0600);
    return {0, r};
}

}  // namespace kivd
