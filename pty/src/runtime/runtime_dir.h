// Where a service instance lives: the runtime root DIR, the runtime directory DIR/NAME, the per-user
// socket folder under /tmp and the socket path derived from the runtime directory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace vantor::runtime {

// The inputs of the root choice, taken from the process by `defaultRuntimeRoot`.
struct RootEnvironment {
    std::optional<std::string> xdgStateHome;
    std::optional<std::string> home;          // HOME
    std::optional<std::string> passwdHome;    // home of the real user's password entry
    std::optional<std::string> tmpdir;        // TMPDIR
};

std::filesystem::path runtimeRootFor(const RootEnvironment& env);
RootEnvironment processRootEnvironment();
// DIR when the command line gives none: $XDG_STATE_HOME, ~/.local/state, $TMPDIR or /tmp, + vantor/pty.
std::filesystem::path defaultRuntimeRoot();

// DIR/NAME after checking NAME; DIR defaults to `defaultRuntimeRoot`.
Result<std::filesystem::path> namedRuntimeDir(const std::optional<std::filesystem::path>& dir, std::string_view name);

// /tmp/vantor-pty-<euid>.
std::filesystem::path socketDirPath();
// Creates the socket folder (0700 from the start) and checks it is a real folder of ours.
Result<> prepareSocketDir(const std::filesystem::path& dir);
// dir/<first 16 bytes of SHA-256 of the canonical runtime directory, hex>.sock
std::filesystem::path socketPathForRuntime(const std::filesystem::path& socketDir,
                                           const std::filesystem::path& canonicalRuntimeDir);

// 128 random bits as 32 lowercase hex digits.
std::string randomHexId();

// Creates `dir` and its missing parents with mode 0700, so no folder is ever open to others, even
// briefly. Existing entries are left as they are; the caller checks what it found.
Result<> createPrivateDirs(const std::filesystem::path& dir);

// The runtime directory and its parent (the runtime root's last folder) must belong to the
// effective user and be closed to writes by group and others: otherwise another local user could
// have made them first (a root under /tmp) to plant a registration or steer the sweep.
Result<> checkRuntimeDirOwnership(const std::filesystem::path& runtimeDir);

// The socket file a daemon bound, as the file system reported it for the path itself.
struct SocketIdentity {
    std::filesystem::path path;
    uint64_t device = 0;
    uint64_t inode = 0;
};
Result<SocketIdentity> socketIdentity(std::filesystem::path path);
// Deletes the socket file only while it is still the one recorded.
void removeSocketFile(const SocketIdentity& identity);
// Deletes "service.lock", then the folder if it is empty; reports nothing.
void removeLockAndDir(const std::filesystem::path& runtimeDir);

// Equal texts in a time that does not depend on where they differ (tokens, tickets).
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace vantor::runtime
