/*
 * Picks the per-user state root, derives named runtime directories under it, and creates and
 * checks private directories for runtime state and sockets. A socket's name comes from a hash of
 * the canonical runtime directory. The file also makes random 32-character hex ids and records a
 * socket's device and inode, so removal touches only that same file. It compares strings with
 * CRYPTO_memcmp. Ownership checks compare against the effective uid.
 */
#include "runtime/runtime_dir.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "protocol/debug_text.h"

namespace vantor::runtime {

namespace fs = std::filesystem;

namespace {

// An unset variable gives nullopt and one set to nothing gives an empty string, so callers can
// tell the two apart.
std::optional<std::string> envValue(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

// Starts at the size sysconf suggests, or 16384 when it gives none, and doubles on ERANGE while
// the buffer is under 1 MiB. No entry, a lookup error or a null home directory gives nullopt.
std::optional<std::string> passwdHomeOf(uid_t uid) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? size_t(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    while (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    if (!found || !found->pw_dir) return std::nullopt;
    return std::string(found->pw_dir);
}

// Only ASCII letters, digits, '-', '.' and '_' pass, so a name cannot contain '/'.
bool validNameByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

// Lowercase, high nibble first: byte 0xa5 becomes "a5", and n bytes give 2n characters.
std::string toHex(const unsigned char* bytes, size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
    }
    return out;
}

// Four octal digits of the permission bits, including setuid, setgid and sticky; mode 040775 gives
// "0775".
std::string octalMode(mode_t mode) {
    char buf[8];
    snprintf(buf, sizeof buf, "%04o", unsigned(mode & 07777));
    return buf;
}

}  // namespace

// XDG_STATE_HOME is used only when absolute. Otherwise a non-empty HOME, or else the passwd home,
// gives <home>/.local/state, and failing both TMPDIR and then /tmp. E.g. XDG_STATE_HOME="state"
// with HOME="/home/u" gives /home/u/.local/state/vantor/pty.
fs::path runtimeRootFor(const RootEnvironment& env) {
    fs::path base;
    if (env.xdgStateHome && !env.xdgStateHome->empty() && env.xdgStateHome->front() == '/') {
        base = *env.xdgStateHome;
    } else if (auto home = env.home && !env.home->empty() ? env.home : env.passwdHome) {
        base = fs::path(*home) / ".local" / "state";
    } else if (env.tmpdir) {
        base = *env.tmpdir;
    } else {
        base = "/tmp";
    }
    return base / "vantor" / "pty";
}

RootEnvironment processRootEnvironment() {
    RootEnvironment env{envValue("XDG_STATE_HOME"), envValue("HOME"), std::nullopt, envValue("TMPDIR")};
    // The passwd database is queried only when HOME is unset or empty.
    if (!env.home || env.home->empty()) env.passwdHome = passwdHomeOf(getuid());
    return env;
}

fs::path defaultRuntimeRoot() { return runtimeRootFor(processRootEnvironment()); }

// Rejects an empty name, "." and "..", and any byte outside validNameByte; e.g. "a/b" fails. A
// given `dir` replaces the default root.
Result<fs::path> namedRuntimeDir(const std::optional<fs::path>& dir, std::string_view name) {
    bool valid = !name.empty() && name != "." && name != "..";
    for (unsigned char c : name) valid = valid && validNameByte(c);
    if (!valid)
        return fail("invalid runtime name " + protocol::debugText(name) +
                    "; use letters, digits, '.', '_', or '-'");
    return (dir ? *dir : defaultRuntimeRoot()) / std::string(name);
}

// Always under /tmp, not TMPDIR, and keyed by the effective uid.
fs::path socketDirPath() { return fs::path("/tmp") / ("vantor-pty-" + std::to_string(geteuid())); }

// Creates each prefix of the path in turn with mode 0700, less any umask. Prefixes that already
// exist are accepted with their mode unchanged. The root and empty components, such as the one
// from a trailing slash, are skipped.
Result<> createPrivateDirs(const fs::path& dir) {
    fs::path partial;
    for (const fs::path& part : dir) {
        partial /= part;
        if (part == "/" || part.empty()) continue;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return failNumberedOs();
    }
    return {};
}

Result<> prepareSocketDir(const fs::path& dir) {
    if (auto made = createPrivateDirs(dir); !made) return made;
    struct stat st{};
    // lstat does not follow a symlink, so a link at this path fails the directory test.
    if (::lstat(dir.c_str(), &st) != 0) return failNumberedOs();
    if (!S_ISDIR(st.st_mode)) return fail("PTY socket directory is not a real directory: " + dir.string());
    if (st.st_uid != geteuid())
        return fail("PTY socket directory " + dir.string() + " is owned by uid " + std::to_string(st.st_uid) +
                    ", expected " + std::to_string(geteuid()));
    // Once ownership is confirmed, the mode is reset to 0700 whatever it was before.
    if (::chmod(dir.c_str(), 0700) != 0) return failNumberedOs();
    return {};
}

// Hashes the path bytes with SHA-256 and keeps the first 16 of the 32 digest bytes. The name is
// always 32 hex characters plus ".sock", whatever the path length. The same canonical directory
// always gives the same name.
fs::path socketPathForRuntime(const fs::path& socketDir, const fs::path& canonicalRuntimeDir) {
    const std::string& bytes = canonicalRuntimeDir.native();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    return socketDir / (toHex(digest, 16) + ".sock");
}

// Fills 16 bytes, looping over short reads and retrying EINTR, and returns them as 32 lowercase
// hex characters.
std::string randomHexId() {
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        // getrandom on a kernel that has it does not fail for 16 bytes once seeded; nothing sane remains.
        if (n <= 0) std::abort();
        got += size_t(n);
    }
    return toHex(bytes, sizeof bytes);
}

Result<> checkRuntimeDirOwnership(const fs::path& runtimeDir) {
    // Both the parent and the directory itself are checked; a bare relative name gets "." as its
    // parent.
    fs::path root = runtimeDir.parent_path();
    if (root.empty()) root = ".";
    for (const fs::path& dir : {root, runtimeDir}) {
        struct stat st{};
        if (::stat(dir.c_str(), &st) != 0) return withContext<void>(failNumberedOs(), "cannot check PTY runtime directory " + dir.string());
        if (st.st_uid != geteuid())
            return fail("PTY runtime directory " + dir.string() + " is owned by uid " + std::to_string(st.st_uid) +
                        ", expected " + std::to_string(geteuid()));
        // Group or other write permission fails, e.g. mode 0775 is reported as "(mode 0775)"; read
        // and execute bits such as 0755 pass.
        if (st.st_mode & (S_IWGRP | S_IWOTH))
            return fail("PTY runtime directory " + dir.string() + " is writable by other users (mode " +
                        octalMode(st.st_mode) + ")");
    }
    return {};
}

Result<> prepareRuntimeDir(const fs::path& runtimeDir) {
    if (auto made = createPrivateDirs(runtimeDir); !made) return made;
    struct stat st{};
    if (::stat(runtimeDir.c_str(), &st) != 0) return failNumberedOs();
    // Only a folder of ours may have its mode changed; the check below names a foreign one.
    if (st.st_uid == geteuid()) {
        while (::chmod(runtimeDir.c_str(), 0700) != 0) {
            if (errno != EINTR) return failNumberedOs();
        }
    }
    // The parent is checked as well, but its mode is never changed here, so an existing
    // group-writable parent makes this fail.
    return checkRuntimeDirOwnership(runtimeDir);
}

// Records the path's current device and inode, without following a symlink, for removeSocketFile
// to compare against later.
Result<SocketIdentity> socketIdentity(fs::path path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return failNumberedOs();
    return SocketIdentity{std::move(path), uint64_t(st.st_dev), uint64_t(st.st_ino)};
}

// Unlinks only while the path still has the recorded device and inode, so a file put there since
// is left alone. A missing path and unlink errors are ignored.
void removeSocketFile(const SocketIdentity& identity) {
    struct stat st{};
    if (::lstat(identity.path.c_str(), &st) != 0) return;
    if (uint64_t(st.st_dev) == identity.device && uint64_t(st.st_ino) == identity.inode) ::unlink(identity.path.c_str());
}

// Errors are ignored. rmdir succeeds only on an empty directory, so the directory stays if
// anything besides the lock remains.
void removeLockAndDir(const fs::path& runtimeDir) {
    ::unlink((runtimeDir / "service.lock").c_str());
    ::rmdir(runtimeDir.c_str());
}

// A length mismatch returns at once. Inputs of equal length go to CRYPTO_memcmp, whose running
// time does not depend on where the bytes differ.
bool constantTimeEqual(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vantor::runtime
