// Facts of the host that kivrun reads before it starts or probes a sandbox: kernel release and
// settings, the tools it runs, bubblewrap's version, the user's subordinate ids and the id map.
// None of these fail: they answer empty, zero or none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace kivrun {

// The id map of a bubblewrap sandbox. In mode "single" every other field is zero or empty.
struct IDMap {
    std::string mode = "single";  // "single" or "subuid"
    int64_t uidStart = 0;
    int64_t uidCount = 0;
    int64_t gidStart = 0;
    int64_t gidCount = 0;
    std::string newUIDMap;
    std::string newGIDMap;
};

// /proc/sys/<name with "." as "/">, trimmed, as a decimal integer.
std::optional<int64_t> readSysctl(std::string_view name);

// uname's release; empty on failure.
std::string kernelRelease();

// "5.10.0-28-amd64" is below 5.11; a release without a second part gives false.
bool kernelAtLeast(std::string_view release, int major, int minor);

// `path` when given and existing; else bwrap from PATH; else /usr/bin/bwrap or /usr/local/bin/bwrap.
std::string findBwrap(const std::string& path);

// With `path`: `path` if it exists, else empty (no search). Without: `name` from PATH, then the
// usual system folders.
std::string findTool(const std::string& path, const std::string& name);

// bubblewrap's version text ("0.9.0"); empty when it cannot be run or fails.
std::string bwrapVersion(const std::string& path);

struct SubIDRange {
    int64_t start = 0;
    int64_t count = 0;
};

// The first usable line of /etc/subuid or /etc/subgid naming `user` or `uid`; (0, 0) for none.
SubIDRange subIDs(const std::string& file, std::string_view user, uid_t uid);

// $USER, else the /etc/passwd name of the real user id, else empty.
std::string userName();

// "single" for mode "single" or root; "subuid" when both map tools exist and the user has at least
// 65536 subordinate user and group ids. A mode of "subuid" does not force it.
IDMap detectIDMap(std::string_view mode);

// The path of the running kivrun executable; empty when it cannot be found.
std::string selfExe();

}  // namespace kivrun
