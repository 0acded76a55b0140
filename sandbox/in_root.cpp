#include "sandbox/in_root.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kivrun {

using kiv::Error;
using kiv::Fd;
using kiv::Result;
using kiv::errnoText;
using kiv::fail;
using kiv::sysError;

namespace {

constexpr int walkFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
constexpr uint64_t resolveFlags = RESOLVE_IN_ROOT | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
constexpr int maxLinks = 40;
constexpr int maxAgain = 8;

// The path errors of this file: "OP /PATH (in the kiv): cause".
Error inKiv(const char* op, const std::string& joined, int err) {
    return Error(std::string(op) + " /" + joined + " (in the kiv): " + errnoText(err), err);
}

std::string joinWith(const Names& names, const std::string& last) {
    std::string s = joinNames(names);
    if (!s.empty()) s += "/";
    return s + last;
}

}  // namespace

Error pathError(std::string_view rel, const std::string& why, int err) {
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    return Error("kiv root: /" + std::string(rel) + ": " + why, err);
}

Names splitPath(std::string_view path) {
    Names out;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view part = path.substr(i, j - i);
        if (!part.empty() && part != ".") out.emplace_back(part);
        i = j + 1;
    }
    return out;
}

std::string joinNames(const Names& names) {
    std::string s;
    for (const auto& n : names) {
        if (!s.empty()) s += "/";
        s += n;
    }
    return s;
}

Result<std::string> readlinkFD(int fd) {
    for (size_t size : {256u, 1024u, 4096u, 16384u, 65536u}) {
        std::string buf(size, '\0');
        ssize_t n = ::readlinkat(fd, "", buf.data(), buf.size());
        if (n < 0) return std::unexpected(sysError(errno));
        if (size_t(n) < size) {
            buf.resize(size_t(n));
            return buf;
        }
    }
    return std::unexpected(sysError(ENAMETOOLONG));
}

int openat2Call(int dir, const char* path, uint64_t flags, uint64_t resolve) {
    struct open_how how{};
    how.flags = flags;
    how.mode = 0;
    how.resolve = resolve;
    long r = ::syscall(SYS_openat2, dir, path, &how, sizeof how);
    return r < 0 ? -errno : int(r);
}

bool sameFile(int a, int b) {
    struct stat sa, sb;
    if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

int statAt(int dir, const std::string& name) {
    Fd fd(::openat(dir, name.c_str(), walkFlags));
    if (!fd) return -errno;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return -errno;
    return int(st.st_mode & S_IFMT);
}

Result<RootFS> RootFS::open(const std::string& path) {
    RootFS root;
    root.path_ = path;
    root.fd_ = Fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root.fd_) return fail("kiv root " + path, kiv::osError("open", path, errno));
    struct stat st;
    root.procFD = ::stat("/proc/self/fd", &st) == 0 && S_ISDIR(st.st_mode);
    return root;
}

Result<Opened> RootFS::walk(std::string_view path, bool create, std::string_view allow) {
    Names pending = splitPath(path);
    std::vector<Fd> open;  // grows and shrinks with names
    Names names;
    int links = 0;
    size_t next = 0;
    // `pending` is consumed from the front; link texts are spliced in at `next`.
    while (next < pending.size()) {
        std::string c = std::move(pending[next++]);
        if (c == "..") {
            if (!names.empty()) {
                open.pop_back();
                names.pop_back();
            }
            continue;
        }
        if (names.empty() && special.count(c) && c != allow)
            return std::unexpected(pathError(path, "goes into /" + c));
        int top = open.empty() ? fd_.get() : open.back().get();
        Fd fd(::openat(top, c.c_str(), walkFlags));
        if (!fd && errno == ENOENT && create) {
            if (::mkdirat(top, c.c_str(), 0755) == 0 || errno == EEXIST) fd = Fd(::openat(top, c.c_str(), walkFlags));
        }
        if (!fd) return std::unexpected(inKiv("open", joinWith(names, c), errno));
        struct stat st;
        if (::fstat(fd.get(), &st) != 0) return std::unexpected(sysError(errno));
        if (S_ISLNK(st.st_mode)) {
            auto text = readlinkFD(fd.get());
            fd.reset();
            ++links;
            int err = 0;
            if (links > maxLinks) err = ELOOP;
            else if (!text) err = text.error().err;
            else if (text->empty()) err = ENOENT;
            if (err) return std::unexpected(inKiv("link", joinWith(names, c), err));
            if ((*text)[0] == '/') {
                open.clear();
                names.clear();
            }
            Names rest = splitPath(*text);
            rest.insert(rest.end(), std::make_move_iterator(pending.begin() + long(next)),
                        std::make_move_iterator(pending.end()));
            pending = std::move(rest);
            next = 0;
            continue;
        }
        if (!S_ISDIR(st.st_mode) && next < pending.size())
            return std::unexpected(pathError(path, "/" + joinWith(names, c) + " is not a folder"));
        open.push_back(std::move(fd));
        names.push_back(std::move(c));
    }
    Opened out;
    if (open.empty()) {
        out.fd = Fd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
        if (!out.fd) return std::unexpected(sysError(errno));
    } else {
        out.fd = std::move(open.back());
    }
    out.names = std::move(names);
    if (auto r = check(out.fd.get(), out.names); !r) return std::unexpected(r.error());
    return out;
}

Result<> RootFS::check(int fd, const Names& names) {
    if (noOpenat2) return {};
    std::string rel = names.empty() ? "." : joinNames(names);
    int r = openat2Fn(fd_.get(), rel.c_str(), walkFlags, resolveFlags);
    for (int i = 0; r == -EAGAIN && i < maxAgain; ++i) r = openat2Fn(fd_.get(), rel.c_str(), walkFlags, resolveFlags);
    if (r == -ENOSYS || r == -EPERM || r == -EINVAL || r == -E2BIG) {
        noOpenat2 = true;
        return {};
    }
    if (r < 0) return std::unexpected(pathError(rel, "changed while it was opened: " + errnoText(-r), -r));
    Fd again(r);
    if (!sameFile(fd, again.get())) return std::unexpected(pathError(rel, "changed while it was opened"));
    return {};
}

Result<ParentDir> RootFS::parent(std::string_view path, std::string_view allow) {
    Names parts = splitPath(path);
    if (parts.empty() || parts.back() == "..") return std::unexpected(pathError(path, "not a name"));
    std::string last = parts.back();
    parts.pop_back();
    auto dir = walk(joinNames(parts), true, allow);
    if (!dir) return std::unexpected(dir.error());
    if (dir->names.empty() && special.count(last) && last != allow)
        return std::unexpected(pathError(path, "goes into /" + last));
    return ParentDir{std::move(dir->fd), std::move(dir->names), std::move(last)};
}

Result<Opened> RootFS::ensure(std::string_view path, bool isDir, std::string_view allow) {
    auto p = parent(path, allow);
    if (!p) return std::unexpected(p.error());
    Names full = p->names;
    full.push_back(p->last);
    std::string joined = joinNames(full);
    const char* last = p->last.c_str();
    int pfd = p->fd.get();

    int type = statAt(pfd, p->last);
    if (type == S_IFLNK) {
        if (::unlinkat(pfd, last, 0) != 0)
            return std::unexpected(pathError(joined, "a link that could not be removed: " + errnoText(errno), errno));
        type = -ENOENT;
    }
    if (type == -ENOENT) {
        if (isDir) {
            if (::mkdirat(pfd, last, 0755) != 0 && errno != EEXIST) return std::unexpected(inKiv("mkdir", joined, errno));
        } else {
            Fd f(::openat(pfd, last, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
            if (!f) return std::unexpected(inKiv("create", joined, errno));
        }
    } else if (type < 0) {
        return std::unexpected(sysError(-type));
    } else if (isDir && type != S_IFDIR) {
        return std::unexpected(pathError(joined, "is not a folder"));
    } else if (!isDir && type != S_IFREG) {
        return std::unexpected(pathError(joined, "is not a file"));
    }

    Fd fd(::openat(pfd, last, walkFlags));
    if (!fd) return std::unexpected(sysError(errno));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || (isDir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)))
        return std::unexpected(pathError(joined, "changed while it was made"));
    if (auto r = check(fd.get(), full); !r) return std::unexpected(r.error());
    return Opened{std::move(fd), std::move(full)};
}

std::string RootFS::target(int fd, const Names& names) const {
    if (procFD) return "/proc/self/fd/" + std::to_string(fd);
    std::string t = path_;
    for (const auto& n : names) t += "/" + n;
    return t;
}

Result<> RootFS::ensureDirIn(std::string_view path) {
    auto o = ensure(path, true);
    if (!o) return std::unexpected(o.error());
    return {};
}

Result<> RootFS::chmodIn(std::string_view path, mode_t mode) {
    auto p = parent(path);
    if (!p) return std::unexpected(p.error());
    Fd f(::openat(p->fd.get(), p->last.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!f) return std::unexpected(sysError(errno));
    if (::fchmod(f.get(), mode) != 0) return std::unexpected(sysError(errno));
    return {};
}

Result<> RootFS::mountIn(std::string_view path, bool isDir, std::string_view allow,
                         const std::function<Result<>(const std::string&)>& action) {
    auto o = ensure(path, isDir, allow);
    if (!o) return std::unexpected(o.error());
    return action(target(o->fd.get(), o->names));
}

Result<> RootFS::bindIn(const std::string& source, std::string_view path, bool isDir, bool ro, bool recursive) {
    auto o = ensure(path, isDir);
    if (!o) return std::unexpected(o.error());
    if (auto r = bindAt(source, o->fd.get(), o->names, ro, recursive); !r)
        return fail("bind /" + joinNames(o->names), r.error());
    return {};
}

Result<> RootFS::bindAt(const std::string& source, int fd, const Names& names, bool ro, bool recursive) {
    unsigned long flags = MS_BIND | (recursive ? MS_REC : 0);
    if (::mount(source.c_str(), target(fd, names).c_str(), nullptr, flags, nullptr) != 0)
        return std::unexpected(sysError(errno));
    if (!ro) return {};
    auto again = reopen(names);
    if (!again) return std::unexpected(again.error());
    // A bind remount must repeat the flags the kernel locked on the source mount, or it is refused.
    unsigned long keep = 0;
    struct statfs sf;
    if (::fstatfs(again->fd.get(), &sf) == 0) {
        if (sf.f_flags & ST_NOSUID) keep |= MS_NOSUID;
        if (sf.f_flags & ST_NODEV) keep |= MS_NODEV;
        if (sf.f_flags & ST_NOEXEC) keep |= MS_NOEXEC;
        if (sf.f_flags & ST_NOATIME) keep |= MS_NOATIME;
    }
    if (::mount(nullptr, target(again->fd.get(), names).c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | keep,
                nullptr) != 0)
        return fail("read-only", sysError(errno));
    return {};
}

Result<Opened> RootFS::reopen(const Names& names) {
    if (names.empty()) return fail("not the root itself");
    std::string joined = joinNames(names);
    auto o = walk(joined, false, names.front());
    if (!o) return std::unexpected(o.error());
    if (joinNames(o->names) != joined) return std::unexpected(pathError(joined, "changed while it was mounted"));
    return o;
}

}  // namespace kivrun
