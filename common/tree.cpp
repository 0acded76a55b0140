#include "common/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <vector>

#include "common/fs.h"
#include "common/path.h"
#include "common/text.h"

namespace kiv {

namespace {

// One folder on the way down from the top: who it is, and where its listing goes on once the
// subfolder being walked is done. The walk holds no name and no descriptor per level.
struct Level {
    dev_t dev;
    ino_t ino;
    long pos;
};

using DirStream = std::unique_ptr<DIR, int (*)(DIR*)>;

// A listing of the open folder `fd` (over a copy of the descriptor) from position `pos` (0: the start).
DirStream listFrom(int fd, long pos) {
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return DirStream(nullptr, ::closedir);
    DIR* d = ::fdopendir(copy);
    if (!d) {
        ::close(copy);
        return DirStream(nullptr, ::closedir);
    }
    if (pos) ::seekdir(d, pos);
    else ::rewinddir(d);
    return DirStream(d, ::closedir);
}

bool sameFile(const struct stat& st, dev_t dev, ino_t ino) { return st.st_dev == dev && st.st_ino == ino; }

// The parent of the open folder `fd`, provided it is the folder `up` recorded on the way down; a
// folder moved elsewhere meanwhile must not lead the walk out of the tree.
Fd parentOf(int fd, const Level& up) {
    Fd p(::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (!p || ::fstat(p.get(), &st) != 0 || !sameFile(st, up.dev, up.ino)) return Fd();
    return p;
}

// Gives a folder the owner permissions its removal needs; set-id and sticky bits are dropped. A link
// put in the folder's place since its status was read is not followed.
void openUp(int parentFd, const char* name, const struct stat& st) {
    if ((st.st_mode & 0700) != 0700) ::fchmodat(parentFd, name, (st.st_mode & 0777) | 0700, AT_SYMLINK_NOFOLLOW);
}

// The path of an entry of an open folder for error texts: built only when one is reported.
std::string where(int dirFd, const char* name, const std::string& shown) {
    char buf[4096];
    std::string link = "/proc/self/fd/" + std::to_string(dirFd);
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    std::string dir = n > 0 && size_t(n) < sizeof buf ? std::string(buf, size_t(n)) : shown + "/...";
    return *name ? dir + "/" + name : dir;
}

class Remover {
public:
    explicit Remover(std::string shown) : shown_(std::move(shown)) {}

    // Empties the open folder `top` (whose own status is `topSt`).
    Result<> empty(Fd top, const struct stat& topSt) {
        Fd cur = std::move(top);
        struct stat curSt = topSt;
        std::vector<Level> stack;
        DirStream dir = listFrom(cur.get(), 0);
        if (!dir) return failOS("opendir", shown_);
        for (;;) {
            long pos = ::telldir(dir.get());
            errno = 0;
            struct dirent* e = ::readdir(dir.get());
            if (e) {
                std::string_view n = e->d_name;
                if (n == "." || n == "..") continue;
                if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) {
                    unlinkEntry(cur.get(), e->d_name, 0);
                    continue;
                }
                struct stat st;
                if (::fstatat(cur.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    if (errno != ENOENT) remember(osError("lstat", where(cur.get(), e->d_name, shown_), errno));
                    continue;
                }
                if (!S_ISDIR(st.st_mode)) {
                    unlinkEntry(cur.get(), e->d_name, 0);
                    continue;
                }
                openUp(cur.get(), e->d_name, st);
                Fd child(::openat(cur.get(), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                DirStream childDir = child ? listFrom(child.get(), 0) : DirStream(nullptr, ::closedir);
                if (!childDir) {
                    // Its removal below reports what is left in it.
                    if (errno != ENOENT) remember(osError("open", where(cur.get(), e->d_name, shown_), errno));
                    unlinkEntry(cur.get(), e->d_name, AT_REMOVEDIR);
                    continue;
                }
                stack.push_back(Level{curSt.st_dev, curSt.st_ino, pos});
                if (::fstat(child.get(), &curSt) != 0) curSt = st;
                cur = std::move(child);
                dir = std::move(childDir);
                continue;
            }
            if (errno) remember(osError("readdir", where(cur.get(), "", shown_), errno));
            if (stack.empty()) return done();
            Level up = stack.back();
            stack.pop_back();
            dir.reset();
            Fd parent = parentOf(cur.get(), up);
            if (!parent) return fail("remove " + shown_ + ": the tree moved while it was removed");
            dev_t childDev = curSt.st_dev;
            ino_t childIno = curSt.st_ino;
            cur = std::move(parent);
            if (::fstat(cur.get(), &curSt) != 0) return failOS("fstat", shown_);
            dir = listFrom(cur.get(), up.pos);
            if (!dir) return failOS("opendir", shown_);
            removeWalked(cur.get(), dir.get(), up.pos, childDev, childIno);
        }
    }

    Result<> done() {
        if (first_) return std::unexpected(std::move(*first_));
        return {};
    }

    void remember(Error e) {
        if (!first_) first_ = std::move(e);
    }

private:
    void unlinkEntry(int dirFd, const char* name, int flags) {
        if (::unlinkat(dirFd, name, flags) != 0 && errno != ENOENT)
            remember(osError("unlinkat", where(dirFd, name, shown_), errno));
    }

    // Removes the emptied subfolder just walked: normally the entry at `pos`, else found by identity
    // anywhere in the folder. The listing is left just past `pos` either way.
    void removeWalked(int dirFd, DIR* d, long pos, dev_t dev, ino_t ino) {
        auto matches = [&](const char* name) {
            struct stat st;
            return ::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(st, dev, ino);
        };
        if (struct dirent* e = ::readdir(d); e && e->d_ino == ino && matches(e->d_name)) {
            unlinkEntry(dirFd, e->d_name, AT_REMOVEDIR);
            return;
        }
        ::rewinddir(d);
        while (struct dirent* e = ::readdir(d)) {
            std::string_view n = e->d_name;
            if (n != "." && n != ".." && matches(e->d_name)) {
                unlinkEntry(dirFd, e->d_name, AT_REMOVEDIR);
                break;
            }
        }
        if (pos) ::seekdir(d, pos);
        else ::rewinddir(d);
    }

    std::string shown_;
    std::optional<Error> first_;
};

}  // namespace

Result<> removeTreeAt(int parentFd, const std::string& name, const std::string& shown) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return fail("remove " + quote(name) + ": not a plain name");
    struct stat st;
    if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Result<>{} : failOS("lstat", shown);
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(parentFd, name.c_str(), 0) != 0 && errno != ENOENT) return failOS("unlinkat", shown);
        return {};
    }
    Remover r(shown);
    openUp(parentFd, name.c_str(), st);
    Fd top(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top) {
        if (errno != ENOENT) r.remember(osError("open", shown, errno));
    } else if (auto e = r.empty(std::move(top), st); !e) {
        return e;
    }
    if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        r.remember(osError("unlinkat", shown, errno));
    return r.done();
}

Result<> removeTree(const std::string& path) {
    if (path.empty()) return fail("refusing to remove an empty path");
    std::string clean = absPath(path);
    if (clean == "/") return fail("refusing to remove " + clean);
    size_t slash = clean.rfind('/');
    std::string parent = slash == 0 ? "/" : clean.substr(0, slash);
    Fd pfd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!pfd) {
        if (errno == ENOENT || errno == ENOTDIR) return {};
        return failOS("open", parent);
    }
    return removeTreeAt(pfd.get(), clean.substr(slash + 1), clean);
}

int64_t treeBytes(int dirFd) {
    int64_t total = 0;
    Fd cur(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    struct stat curSt;
    if (!cur || ::fstat(cur.get(), &curSt) != 0) return 0;
    std::vector<Level> stack;
    DirStream dir = listFrom(cur.get(), 0);
    if (!dir) return 0;
    for (;;) {
        struct dirent* e = ::readdir(dir.get());
        if (e) {
            std::string_view n = e->d_name;
            if (n == "." || n == "..") continue;
            struct stat st;
            if (::fstatat(cur.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISREG(st.st_mode)) {
                total += st.st_size;
                continue;
            }
            if (!S_ISDIR(st.st_mode)) continue;
            Fd child(::openat(cur.get(), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            DirStream childDir = child ? listFrom(child.get(), 0) : DirStream(nullptr, ::closedir);
            if (!childDir) continue;
            // Listing positions of the file systems in use stay valid across opens of the folder.
            stack.push_back(Level{curSt.st_dev, curSt.st_ino, ::telldir(dir.get())});
            if (::fstat(child.get(), &curSt) != 0) curSt = st;
            cur = std::move(child);
            dir = std::move(childDir);
            continue;
        }
        if (stack.empty()) return total;
        Level up = stack.back();
        stack.pop_back();
        dir.reset();
        Fd parent = parentOf(cur.get(), up);
        if (!parent) return total;
        cur = std::move(parent);
        curSt.st_dev = up.dev;
        curSt.st_ino = up.ino;
        dir = listFrom(cur.get(), up.pos);
        if (!dir) return total;
    }
}

}  // namespace kiv
