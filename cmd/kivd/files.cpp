/*
 * Reads file status and folder names for the stat and walk ops, and walks the root file system
 * with a caller's skip test and visit callback. readDir and readLink are the low-level readers.
 * statEntryOf turns a stat into a StatEntry, and the reply builders write those entries as JSON.
 * walkPaths first collects path names under one shared limit and only then reads their status.
 * walkRoot reads each entry's status with its mount id as it goes, so it can stay on the mount of
 * "/". Both walks keep an explicit stack of frames, each with a folder's names and the index of
 * the next one.
 */
#include "cmd/kivd/files.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "cmd/kivd/shadows.h"
#include "common/fs.h"
#include "common/path.h"

namespace kivd {

const std::vector<std::string> kSkipDirs = {
    "/proc", "/sys", "/dev", "/run", "/opt/tarvik", "/etc/profile.d/tarvik-offline.sh",
};

namespace {

// Nanoseconds since the epoch.
int64_t nanos(const struct timespec& ts) { return int64_t(ts.tv_sec) * 1000000000LL + ts.tv_nsec; }

// True only for "." and ".."; names such as ".x" or "..." pass.
bool dotName(const char* n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

}  // namespace

std::string readLink(const std::string& path, int64_t sizeHint) {
    // The link's own size says how long its text is; a text that grew meanwhile is read again.
    size_t cap = std::max<size_t>(size_t(std::max<int64_t>(sizeHint, 0)) + 1, 256);
    // Starting from 256, the caps are 256, 1024 and so on up to 1048576, which is seven tries; the
    // next cap passes 1 << 20, the loop ends and the text is empty. A read that fills the buffer
    // may be cut short, so only n < cap is kept. For example, sizeHint 300 gives cap 301, and a
    // 301-byte read is retried with 1204.
    for (int i = 0; i < 8 && cap <= (1u << 20); ++i, cap *= 4) {
        std::string buf(cap, '\0');
        ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
        // Any readlink error, including a path that is not a link, gives the empty text.
        if (n < 0) return "";
        if (size_t(n) < buf.size()) {
            buf.resize(size_t(n));
            return buf;
        }
    }
    return "";
}

bool readDir(const std::string& dir, std::vector<DirEntry>& out) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    // Once fdopendir succeeds, the DIR owns fd and closedir closes it; fd is closed by hand only
    // when fdopendir fails.
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return false;
    }
    for (;;) {
        dirent* e = ::readdir(d);
        // readdir returns null both at the end and on an error, so an error keeps the names read
        // so far.
        if (!e) break;
        if (dotName(e->d_name)) continue;
        unsigned char t = e->d_type;
        // Some file systems leave d_type unknown, and a no-follow fstatat fills it in. If that
        // call fails as well, the entry stays DT_UNKNOWN, which walkPaths treats as not a folder.
        if (t == DT_UNKNOWN) {
            struct stat st;
            if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) t = IFTODT(st.st_mode);
        }
        out.push_back({e->d_name, t});
    }
    ::closedir(d);
    return true;
}

proto::StatEntry statEntryOf(const std::string& path, const struct stat& st) {
    proto::StatEntry e;
    e.path = path;
    // Keeps the permission, setuid, setgid and sticky bits; the file type is given by type
    // instead.
    e.mode = st.st_mode & 07777;
    e.size = st.st_size;
    e.mtimeNs = nanos(st.st_mtim);
    e.ctimeNs = nanos(st.st_ctim);
    e.ino = st.st_ino;
    e.nlink = st.st_nlink;
    e.uid = st.st_uid;
    e.gid = st.st_gid;
    if (S_ISDIR(st.st_mode)) {
        e.type = "dir";
        e.size = 0;
    } else if (S_ISREG(st.st_mode)) {
        e.type = "file";
    } else if (S_ISLNK(st.st_mode)) {
        e.type = "symlink";
        e.link = readLink(path, st.st_size);
    } else {
        e.type = "other";
    }
    return e;
}

proto::StatEntry statPath(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        proto::StatEntry e;
        e.path = path;
        e.type = "missing";
        return e;
    }
    return statEntryOf(path, st);
}

std::vector<proto::StatEntry> statPaths(const std::vector<std::string>& paths) {
    std::vector<proto::StatEntry> out;
    out.reserve(paths.size());
    for (const auto& p : paths) out.push_back(statPath(p));
    return out;
}

WalkResult walkPaths(const std::vector<std::string>& paths, long long limit) {
    std::vector<std::string> collected;
    bool truncated = false;
    // Meets one path: false stops the whole walk; `descend` says whether to enter it.
    auto meet = [&](const std::string& p, bool isDir, bool& descend) {
        descend = false;
        // The limit is checked before the shadow test. Once limit paths are collected, the next
        // path of any kind marks the walk truncated, and a negative limit counts as zero. With
        // limit 2 over w holding a and b, w and w/a are collected, and then w/b stops the walk.
        if (collected.size() >= size_t(std::max(limit, 0LL))) {
            truncated = true;
            return false;
        }
        // A shadowed path is neither listed nor entered, but the walk goes on.
        if (shadowed(p)) return true;
        collected.push_back(p);
        descend = isDir;
        return true;
    };

    struct Frame {
        std::string dir;
        std::vector<DirEntry> names;
        size_t next = 0;
    };
    bool stop = false;
    for (const auto& start : paths) {
        if (stop) break;
        struct stat st;
        // A start that cannot be read is dropped without a trace in the result.
        if (::lstat(start.c_str(), &st) != 0) continue;
        bool descend;
        // lstat decides whether a start is a folder, so a start that is a link is listed but not
        // entered.
        if (!meet(start, S_ISDIR(st.st_mode), descend)) break;
        if (!descend) continue;
        // An explicit stack: folder depth is the user's to choose.
        std::vector<Frame> stack;
        auto enter = [&](const std::string& dir) {
            Frame f;
            f.dir = dir;
            // A folder that cannot be read gives an empty frame, which is popped on the next turn.
            readDir(dir, f.names);
            std::sort(f.names.begin(), f.names.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
            stack.push_back(std::move(f));
        };
        enter(start);
        while (!stack.empty() && !stop) {
            // f is not used after enter below, because push_back may move the frames.
            Frame& f = stack.back();
            if (f.next == f.names.size()) {
                stack.pop_back();
                continue;
            }
            const DirEntry& n = f.names[f.next++];
            // Children are cleaned, but a start keeps its spelling, such as "w/" or "d/w/../x".
            std::string p = kiv::cleanPath(f.dir + "/" + n.name);
            if (!meet(p, n.type == DT_DIR, descend)) {
                // stop also ends the loop over the remaining starts.
                stop = true;
                break;
            }
            if (descend) enter(p);
        }
    }
    // Status is read only after the walk, so a path removed in the meantime comes back as missing.
    return {statPaths(collected), truncated};
}

bool within(std::string_view path, std::string_view root) {
    if (path == root) return true;
    // The slash check keeps "/ab" out of "/a". With root "/", the next character is never a slash,
    // so only "/" itself lies within it.
    return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

bool Skipper::operator()(std::string_view path) const {
    // Keep paths win. A path inside a keep path, or above one, is never skipped: with keep
    // /proc/x, /proc is still read, but /proc/1 is skipped.
    for (const auto& k : keep_)
        if (within(path, k) || within(k, path)) return false;
    for (const auto& s : skip_)
        if (within(path, s)) return true;
    return false;
}

namespace {

// The status of a path with the mount it lies on: an overlay whose layers lie on different file systems
// reports the layer's device for files, so the device number alone would take every file of the root
// for a mount of its own; the mount id says what is mounted. Kernels without mount ids fall back to it.
struct MountStat {
    struct stat st;
    uint64_t mnt = 0;
    // False when the kernel gave no mount id; in that case sameFS compares devices.
    bool hasMnt = false;
};

bool lstatMount(const char* path, MountStat& out) {
    struct statx sx;
    if (::statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS | STATX_MNT_ID, &sx) != 0)
        return false;
    struct stat& st = out.st;
    // Zeroed first, so the fields not copied from statx hold zero.
    st = {};
    st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st.st_ino = sx.stx_ino;
    st.st_mode = sx.stx_mode;
    st.st_nlink = sx.stx_nlink;
    st.st_uid = sx.stx_uid;
    st.st_gid = sx.stx_gid;
    st.st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
    st.st_size = off_t(sx.stx_size);
    st.st_blksize = blksize_t(sx.stx_blksize);
    st.st_blocks = blkcnt_t(sx.stx_blocks);
    st.st_atim = {sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec};
    st.st_mtim = {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
    st.st_ctim = {sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
    out.hasMnt = sx.stx_mask & STATX_MNT_ID;
    out.mnt = sx.stx_mnt_id;
    return true;
}

}  // namespace

void walkRoot(const SkipTest& skip, const Visit& visit) {
    MountStat root;
    if (!lstatMount("/", root)) return;
    auto sameFS = [&](const MountStat& m) {
        // Mount ids decide only when both sides have one; otherwise the device numbers decide.
        return root.hasMnt && m.hasMnt ? m.mnt == root.mnt : m.st.st_dev == root.st.st_dev;
    };
    struct Frame {
        std::string dir;  // "" for "/"
        std::vector<DirEntry> names;
        size_t next = 0;
    };
    std::vector<Frame> stack;
    auto enter = [&](std::string dir) {
        Frame f;
        // A folder that cannot be read pushes no frame, so it is visited but not entered.
        if (!readDir(dir.empty() ? "/" : dir, f.names)) return;
        f.dir = std::move(dir);
        stack.push_back(std::move(f));
    };
    enter("");
    MountStat m;
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next == f.names.size()) {
            stack.pop_back();
            continue;
        }
        // With dir "" for the root, children come out as "/etc" and not "//etc". Names stay in
        // directory order, unsorted.
        std::string path = f.dir + "/" + f.names[f.next++].name;
        // The skip test runs before any status call, so a skipped path is never stated.
        if (skip(path)) continue;
        // A path on another mount is neither visited nor entered.
        if (!lstatMount(path.c_str(), m) || !sameFS(m)) continue;
        visit(path, m.st);
        if (S_ISDIR(m.st.st_mode)) enter(std::move(path));
    }
}

std::string statReply(const std::vector<std::string>& paths) {
    std::string out = "[";
    bool first = true;
    for (const auto& e : statPaths(paths)) {
        // A comma goes before each entry except the first.
        if (!first) out += ',';
        first = false;
        proto::appendStatEntry(out, e);
    }
    out += ']';
    return out;
}

std::string walkReply(const std::vector<std::string>& paths, long long wait) {
    // wait is used as the path limit, and becomes 400000 when it is zero or negative.
    auto r = walkPaths(paths, wait <= 0 ? 400000 : wait);
    std::string out = "{\"entries\":[";
    bool first = true;
    for (const auto& e : r.entries) {
        if (!first) out += ',';
        first = false;
        proto::appendStatEntry(out, e);
    }
    out += "],\"truncated\":";
    out += r.truncated ? "true" : "false";
    out += '}';
    return out;
}

}  // namespace kivd
