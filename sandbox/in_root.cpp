/*
 * Resolves, creates and mounts paths inside a sandbox root through descriptors held from the root
 * down. walk hands a path to kiv::walkInRoot with a rule that refuses top-level names in special,
 * then check has kiv::recheckInRoot confirm the result before it is returned. parent walks to the
 * folder holding the last name, and ensure builds on it: a link there is replaced by a new file or
 * folder, and the result is reopened path-only. The mount helpers act on what ensure returns,
 * naming it through target, and bindAt reopens the target by name before making a bind read-only.
 */
#include "sandbox/in_root.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace kivrun {

using kiv::Error;
using kiv::Fd;
using kiv::Result;
using kiv::errnoText;
using kiv::fail;
using kiv::sysError;

namespace {

// Path-only, close-on-exec descriptors that fail on a final link; ensure reopens its result with
// these so a link swapped in after creation is not followed.
constexpr int kWalkFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;

// The path errors of this file: "OP /PATH (in the kiv): cause".
Error inKiv(const char* op, const std::string& joined, int err) {
    return Error(std::string(op) + " /" + joined + " (in the kiv): " + errnoText(err), err);
}

}  // namespace

Error pathError(std::string_view rel, const std::string& why, int err) {
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    return Error("kiv root: /" + std::string(rel) + ": " + why, err);
}

Result<RootFS> RootFS::open(const std::string& path) {
    RootFS root;
    root.path_ = path;
    // O_DIRECTORY makes open fail unless path is a folder; this descriptor anchors every later
    // walk, re-check and mount target.
    root.fd_ = Fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root.fd_) return fail("kiv root " + path, kiv::osError("open", path, errno));
    struct stat st;
    // Checked once at open: target names mounts through /proc/self/fd only when this was a folder
    // then.
    root.procFD = ::stat("/proc/self/fd", &st) == 0 && S_ISDIR(st.st_mode);
    return root;
}

Result<Opened> RootFS::walk(std::string_view path, bool create, std::string_view allow) {
    kiv::InRootWalk how;
    // create decides whether a missing name on the way is made or ends the walk with an error.
    how.missing = create ? kiv::InRootWalk::Missing::Create : kiv::InRootWalk::Missing::Fail;
    // A top-level name in special is refused unless it is the one name allow lets through, so one
    // call may enter, say, "dev" while "proc" stays closed.
    how.refused = [&](const std::string& top) { return special.count(top) && top != allow; };
    // Turns each stop of the walk into this file's messages: a refusal names the special folder
    // reached, a non-folder names the resolved path so far.
    how.describe = [&](kiv::WalkStop stop, const Names& at, int err) {
        switch (stop) {
        case kiv::WalkStop::Refused: return pathError(path, "goes into /" + at.back());
        case kiv::WalkStop::NotFolder: return pathError(path, "/" + joinNames(at) + " is not a folder");
        case kiv::WalkStop::Link: return inKiv("link", joinNames(at), err);
        case kiv::WalkStop::Open: break;
        }
        // Open errors, and any stop not matched above, report the path reached with the system
        // cause.
        return inKiv("open", joinNames(at), err);
    };
    auto w = kiv::walkInRoot(fd_.get(), splitPath(path), how);
    if (!w) return std::unexpected(w.error());
    Opened out{std::move(w->fd), std::move(w->names)};
    // Each walk result is re-checked before it is handed out, so every Opened from walk has passed
    // check.
    if (auto r = check(out.fd.get(), out.names); !r) return std::unexpected(r.error());
    return out;
}

Result<> RootFS::check(int fd, const Names& names) {
    auto r = kiv::recheckInRoot(fd_.get(), fd, names, openat2Fn, noOpenat2);
    if (r) return {};
    // Empty names mean the root itself, shown as "/." in the message.
    std::string rel = names.empty() ? "." : joinNames(names);
    // An error without an errno means the kernel reached a different object; the message then
    // carries no cause.
    if (!r.error().err) return std::unexpected(pathError(rel, "changed while it was opened"));
    return std::unexpected(pathError(rel, "changed while it was opened: " + r.error().msg, r.error().err));
}

Result<ParentDir> RootFS::parent(std::string_view path, std::string_view allow) {
    Names parts = splitPath(path);
    // "", "/" and a final ".." have no last name to create, e.g. ensure("/", true) fails with "kiv
    // root: /: not a name".
    if (parts.empty() || parts.back() == "..") return std::unexpected(pathError(path, "not a name"));
    std::string last = parts.back();
    parts.pop_back();
    // create is true, so missing folders above the last name are made on the way.
    auto dir = walk(joinNames(parts), true, allow);
    if (!dir) return std::unexpected(dir.error());
    // walk checks special only for names it passes through; when the parent is the root, the last
    // name is checked here, so ensure("proc", true) is refused too.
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
    // A link at the last name is removed rather than followed, so whatever is made here lands at
    // this name and never where the link pointed.
    if (type == S_IFLNK) {
        if (::unlinkat(pfd, last, 0) != 0)
            return std::unexpected(pathError(joined, "a link that could not be removed: " + errnoText(errno), errno));
        type = -ENOENT;
    }
    if (type == -ENOENT) {
        if (isDir) {
            // EEXIST is tolerated because something may appear between the stat and mkdir; the
            // type check after reopening catches a wrong object.
            if (::mkdirat(pfd, last, 0755) != 0 && errno != EEXIST) return std::unexpected(inKiv("mkdir", joined, errno));
        } else {
            // O_EXCL with O_NOFOLLOW fails if anything appeared meanwhile; the descriptor closes
            // at once since only the file's existence matters.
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

    // Reopened path-only without following, so the descriptor is exactly the object at this name.
    Fd fd(::openat(pfd, last, kWalkFlags));
    if (!fd) return std::unexpected(sysError(errno));
    struct stat st;
    // The type is checked again on the held descriptor, since the name may have been replaced
    // since statAt.
    if (::fstat(fd.get(), &st) != 0 || (isDir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)))
        return std::unexpected(pathError(joined, "changed while it was made"));
    if (auto r = check(fd.get(), full); !r) return std::unexpected(r.error());
    return Opened{std::move(fd), std::move(full)};
}

std::string RootFS::target(int fd, const Names& names) const {
    // A /proc/self/fd name makes the kernel use the held object itself; the fallback rebuilds the
    // path from the root, which a change on disk could redirect.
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
    // O_NOFOLLOW makes a link at the last name fail with ELOOP instead of changing its target's
    // mode; O_NONBLOCK keeps a FIFO or device from blocking the open.
    Fd f(::openat(p->fd.get(), p->last.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!f) return std::unexpected(sysError(errno));
    if (::fchmod(f.get(), mode) != 0) return std::unexpected(sysError(errno));
    return {};
}

Result<> RootFS::mountIn(std::string_view path, bool isDir, std::string_view allow,
                         const std::function<Result<>(const std::string&)>& action) {
    auto o = ensure(path, isDir, allow);
    if (!o) return std::unexpected(o.error());
    // The caller's action does the mount itself, given a target string that names the held object.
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
    // MS_REC also brings along the mounts below source; without it only the source mount itself is
    // bound.
    unsigned long flags = MS_BIND | (recursive ? MS_REC : 0);
    if (::mount(source.c_str(), target(fd, names).c_str(), nullptr, flags, nullptr) != 0)
        return std::unexpected(sysError(errno));
    if (!ro) return {};
    // The old descriptor still refers to the folder under the new mount, so the target is walked
    // again by name to reach the bind itself.
    auto again = reopen(names);
    if (!again) return std::unexpected(again.error());
    if (recursive) {
        // The mounts below the source came along with the bind: all of them turn read-only, or a
        // submount would stay writable inside the sandbox.
        struct mount_attr attr{};
        attr.attr_set = MOUNT_ATTR_RDONLY;
        // The empty path with AT_EMPTY_PATH applies the attribute to the reopened descriptor's
        // mount and, with AT_RECURSIVE, to every mount beneath it.
        if (::mount_setattr(again->fd.get(), "", AT_EMPTY_PATH | AT_RECURSIVE, &attr, sizeof attr) == 0) return {};
        // Only a kernel without mount_setattr falls through to the remount below, which covers the
        // top mount alone.
        if (errno != ENOSYS) return fail("read-only", sysError(errno));
    }
    // A bind remount must repeat the flags the kernel locked on the source mount, or it is refused.
    unsigned long keep = 0;
    struct statfs sf;
    // If fstatfs fails, keep stays zero and the remount is tried without extra flags.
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
    // The root itself cannot be reopened through a walk of names, so an empty list is refused.
    if (names.empty()) return fail("not the root itself");
    std::string joined = joinNames(names);
    // The first name is allowed so a target under a special top-level folder can still be reached.
    auto o = walk(joined, false, names.front());
    if (!o) return std::unexpected(o.error());
    // The resolved names must equal the requested ones; if a link now stands there, e.g. a swapped
    // for a link to b, the walk ends at b and this fails.
    if (joinNames(o->names) != joined) return std::unexpected(pathError(joined, "changed while it was mounted"));
    return o;
}

}  // namespace kivrun
