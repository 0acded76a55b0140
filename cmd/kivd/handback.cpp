/*
 * Gives folders back to the sandbox user. handBack reads the folder lists from the KIVD_CHOWN_DIRS
 * lines of the env file and passes each folder to chownTree. chownTree opens the folder's parent
 * and lets handEntry recurse through the tree by descriptors relative to each folder.
 */
#include "cmd/kivd/handback.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fs.h"

namespace kivd {

namespace {

void handEntry(int dirfd, const char* name, uid_t uid, gid_t gid, bool onlyRoot) {
    struct stat st;
    // The no-follow status and chown act on a link itself, never on its target.
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    // With onlyRoot, only entries owned by uid 0 change owner, but a folder owned by anyone is
    // still entered.
    if (!onlyRoot || st.st_uid == 0) (void)::fchownat(dirfd, name, uid, gid, AT_SYMLINK_NOFOLLOW);
    if (!S_ISDIR(st.st_mode)) return;
    // O_NOFOLLOW: a folder swapped for a link meanwhile is not entered.
    int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return;
    }
    while (dirent* e = ::readdir(d)) {
        // "." and ".." are skipped so the recursion never climbs back or loops.
        if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) continue;
        handEntry(fd, e->d_name, uid, gid, onlyRoot);
    }
    ::closedir(d);
}

}  // namespace

void chownTree(const std::string& path, uid_t uid, gid_t gid, bool onlyRoot) {
    if (path.empty()) return;
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (p == "/") {
        kiv::Fd root(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // The root has no parent to open, so it is handled as "." of its own descriptor.
        if (root) handEntry(root.get(), ".", uid, gid, onlyRoot);
        return;
    }
    auto slash = p.rfind('/');
    // A name without a slash is relative to the working folder, and "/x" has parent "/".
    std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
    std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
    kiv::Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return;
    handEntry(dir.get(), base.c_str(), uid, gid, onlyRoot);
}

void handBack(const Config& cfg) {
    // Nothing is handed back when the sandbox user is root or no env file is set.
    if (cfg.uid == 0 || cfg.envFile.empty()) return;
    auto data = kiv::readFile(cfg.envFile);
    if (!data) return;
    std::string_view rest = *data;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        static constexpr std::string_view key = "KIVD_CHOWN_DIRS=";
        // Every KIVD_CHOWN_DIRS line counts, not only the first.
        if (!line.starts_with(key)) continue;
        line.remove_prefix(key.size());
        while (true) {
            auto colon = line.find(':');
            std::string_view part = line.substr(0, colon);
            // Each colon-separated part is trimmed of blank characters, and empty parts, as in
            // "/a::/b", are skipped.
            while (!part.empty() && (part.front() == ' ' || part.front() == '\t' || part.front() == '\r' ||
                                     part.front() == '\n' || part.front() == '\v' || part.front() == '\f'))
                part.remove_prefix(1);
            while (!part.empty() && (part.back() == ' ' || part.back() == '\t' || part.back() == '\r' ||
                                     part.back() == '\n' || part.back() == '\v' || part.back() == '\f'))
                part.remove_suffix(1);
            if (!part.empty()) chownTree(std::string(part), uid_t(cfg.uid), gid_t(cfg.gid), true);
            if (colon == std::string_view::npos) break;
            line.remove_prefix(colon + 1);
        }
    }
}

}  // namespace kivd
