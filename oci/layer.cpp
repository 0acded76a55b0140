/*
 * Applies one tar layer at a time onto a root folder, walking every path from a descriptor for
 * that root so that links the layer made are resolved inside it. apply() reads entries in order:
 * whiteout names remove what earlier layers left, and other entries are created under a parent
 * that parentOf() finds or makes. parentOf() caches one parent, and any removal makes that cache
 * stale. Folder modes and times are only recorded in dirs while layers are applied, and finish()
 * applies them once, after the last layer. safeJoin() uses the same walk to map a layer name to a
 * path.
 */
#include "oci/layer.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <unordered_set>

#include "common/in_root.h"
#include "common/path.h"
#include "common/text.h"
#include "oci/registry.h"
#include "common/tree.h"
#include "oci/tar.h"

namespace kiv::oci {

namespace {

// A layer's name: one leading "./" dropped, then cleaned as a rooted path.
std::vector<std::string> cleanName(std::string_view name) {
    if (name.starts_with("./")) name.remove_prefix(2);
    // The leading "/" makes cleanPath clamp any ".." at the root: "./../../x" gives the single
    // component "x", and "./" or "/" give none.
    return splitPath(cleanPath("/" + std::string(name)));
}

// Used as the key in the written and opaque sets; an empty list yields "/", which is the root's
// own key.
std::string rootedText(const std::vector<std::string>& comps) { return "/" + joinNames(comps); }

// The folder at `names` below the root (links resolved inside it, as a layer's names and link texts
// are: cleaned as rooted paths); `quoted` names the entry when a path has more links than allowed.
Result<Walked> walkLayer(int rootFd, Names names, InRootWalk::Missing missing, const std::string& quoted,
                         std::function<Error(const Names&, int)> other) {
    InRootWalk how;
    how.missing = missing;
    how.lexical = true;
    // Only a link stop with ELOOP, meaning a loop or a chain that is too long, becomes the "bad
    // path" error naming the entry; every other stop is handed to the caller's `other`, along with
    // the names reached so far.
    how.describe = [&](WalkStop stop, const Names& at, int err) {
        if (stop == WalkStop::Link && err == ELOOP) return Error("bad path " + quoted);
        return other(at, err);
    };
    return walkInRoot(rootFd, std::move(names), how);
}

// False also when fstat fails, so callers treat an unreadable descriptor like a non-folder.
bool isDir(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

Result<Fd> openRootFd(const std::string& root) {
    // O_PATH gives a handle that serves only as the base for the *at walks; O_DIRECTORY makes a
    // root that is not a folder fail here.
    Fd fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return failOS("open", root);
    return fd;
}

}  // namespace

Result<std::string> safeJoin(const std::string& root, const std::string& name) {
    auto comps = cleanName(name);
    // A name that cleans to nothing, such as "./" or "/", is the root itself.
    if (comps.empty()) return root;
    auto rootfd = openRootFd(root);
    if (!rootfd) return std::unexpected(rootfd.error());
    // The last component is set aside and appended unresolved, so a final link is named, not
    // followed: "e" stays root/e even though e points to /etc.
    std::string last = comps.back();
    comps.pop_back();
    // Missing::Keep keeps folders that do not exist yet as plain names in the result, so "a/b/" in
    // an empty root still yields root/a/b.
    auto r = walkLayer(rootfd->get(), std::move(comps), InRootWalk::Missing::Keep, quote(name),
                       [&](const Names& at, int err) { return osError("open", root + "/" + joinNames(at), err); });
    if (!r) return std::unexpected(r.error());
    r->names.push_back(last);
    return root + "/" + joinNames(r->names);
}

// Opens the root only once; every layer applied by one Unpacker then walks from the same handle.
Result<> Unpacker::openRoot() {
    if (rootFd_) return {};
    auto fd = openRootFd(root);
    if (!fd) return std::unexpected(fd.error());
    rootFd_ = std::move(*fd);
    return {};
}

// The open parent folder of an entry, missing folders made; the result stays valid until the next
// removal, so that consecutive entries of one folder resolve it once.
Result<int> Unpacker::parentOf(const std::vector<std::string>& comps, const std::string& name, std::string& relOut) {
    // Requires a non-empty comps. The cache key is the layer's own cleaned parent names, so
    // another spelling that resolves to the same folder misses the cache.
    std::string parentName = joinNames(Names(comps.begin(), comps.end() - 1));
    // The cache holds a single parent; each removal bumps generation_, which fails this test and
    // forces a fresh walk.
    if (cache_.fd && cache_.generation == generation_ && cache_.name == parentName) {
        relOut = joinNames(cache_.resolved);
        if (!relOut.empty()) relOut += '/';
        relOut += comps.back();
        return cache_.fd.get();
    }
    // Missing::Create makes the missing folders on the way, and any error is reported as a mkdir
    // failure at the names reached.
    auto r = walkLayer(rootFd_.get(), Names(comps.begin(), comps.end() - 1), InRootWalk::Missing::Create, quote(name),
                       [&](const Names& at, int err) { return osError("mkdir", root + "/" + joinNames(at), err); });
    if (!r) return std::unexpected(r.error());
    relOut = joinNames(r->names);
    if (!relOut.empty()) relOut += '/';
    relOut += comps.back();
    // The resolved path is refused before anything is created at it.
    if (relOut.size() >= PATH_MAX) return failOS("open", root + "/" + relOut, ENAMETOOLONG);
    // The walk can end at something that is not a folder; an entry below it is then refused with
    // ENOTDIR.
    if (!isDir(r->fd.get())) return failOS("mkdir", root + "/" + joinNames(r->names), ENOTDIR);
    // Checks once more that the opened folder lies inside the root; a failure here aborts the
    // layer.
    if (auto c = recheckInRoot(rootFd_.get(), r->fd.get(), r->names, openat2Call, noOpenat2_); !c)
        return fail("open " + root + "/" + joinNames(r->names), c.error());
    cache_.name = parentName;
    cache_.resolved = std::move(r->names);
    cache_.fd = std::move(r->fd);
    cache_.generation = generation_;
    return cache_.fd.get();
}

Result<> Unpacker::apply(Reader& input) {
    // dirs persists across layers, so a folder's last recorded mode and time win, and finish()
    // applies each one once.
    if (!dirs) dirs.emplace();
    if (auto r = openRoot(); !r) return r;
    // The 1 MiB copy buffer is allocated for the first layer and reused by later ones.
    if (buf_.empty()) buf_.resize(1 << 20);
    auto dec = decompress(input);
    if (!dec) return std::unexpected(dec.error());
    TarReader tar(**dec);

    // Both sets live for this layer only: opaque holds folders whose opaque marker has been
    // handled, and written holds the rooted names of entries created in this layer, which an
    // opaque marker must spare.
    std::unordered_set<std::string> opaque, written;
    TarHeader h;
    // A layer that breaks off or is damaged names the member it was in (or the one before the header
    // being read); a digest's verdict is about the whole blob.
    auto inMember = [&](const Error& e) {
        return e.kind == ErrorKind::Mismatch || h.name.empty() ? std::unexpected(e) : fail(h.name, e);
    };
    for (;;) {
        auto more = tar.next(h);
        if (!more) return inMember(more.error());
        // At the end of the archive, the result of closing the decoder is the layer's result.
        if (!*more) return (*dec)->close();

        auto comps = cleanName(h.name);
        std::string clean = rootedText(comps);
        std::string last = comps.empty() ? "" : comps.back();

        // ".wh..wh..opq" empties its folder, and any other ".wh.<name>" removes <name> beside it.
        // The root entry gives an empty last, so it never comes here.
        if (last.starts_with(".wh.")) {
            std::vector<std::string> dirComps(comps.begin(), comps.end() - 1);
            std::string dirClean = rootedText(dirComps);
            bool isOpaque = last == ".wh..wh..opq";
            std::string victim = last.substr(4);
            // A second opaque marker for the same folder is skipped. A plain whiteout whose victim
            // is empty, "." or ".." (from ".wh.", ".wh.." or ".wh...") would name the folder or
            // its parent, so it is ignored.
            if (isOpaque ? opaque.contains(dirClean) : (victim.empty() || victim == "." || victim == ".."))
                continue;
            if (isOpaque) opaque.insert(dirClean);
            // The `other` callback returns an empty Error, so a missing or unopenable folder comes
            // back as an error without text, meaning there is nothing to remove; only the "bad
            // path" error carries text and aborts the layer.
            auto dir = walkLayer(rootFd_.get(), dirComps, InRootWalk::Missing::Fail, quote(h.name),
                                 [&](const Names&, int) { return Error(); });
            if (!dir && !dir.error().msg.empty()) return std::unexpected(dir.error());
            if (!dir || !isDir(dir->fd.get())) continue;  // nothing there to remove
            if (!recheckInRoot(rootFd_.get(), dir->fd.get(), dir->names, openat2Call, noOpenat2_)) continue;
            Fd* dfd = &dir->fd;
            // Bumped before removing anything, since the removal may take away the parent that
            // parentOf cached.
            generation_++;
            if (!isOpaque) {
                (void)removeTreeAt(dfd->get(), victim, victim);
                continue;
            }
            // The folder is reopened as "." for reading because fdopendir needs a readable
            // descriptor; fdopendir takes the descriptor over, hence release().
            Fd listing(::openat(dfd->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!listing) continue;
            DIR* d = ::fdopendir(listing.release());
            if (!d) continue;
            // All names are read before anything is removed, so deleting cannot disturb the
            // readdir pass.
            std::vector<std::string> children;
            while (struct dirent* e = ::readdir(d)) {
                std::string_view n = e->d_name;
                if (n != "." && n != "..") children.emplace_back(n);
            }
            ::closedir(d);
            // Children are matched as rooted names: for dirClean "/d" and child "c" the key is
            // "/d/c"; at the root the prefix is just "/".
            std::string prefix = dirClean == "/" ? "/" : dirClean + "/";
            for (auto& c : children)
                if (!written.contains(prefix + c)) (void)removeTreeAt(dfd->get(), c, c);
            continue;
        }

        // The root has no parent to write into, so its entry, mode included, is dropped.
        if (comps.empty()) continue;  // the root itself
        std::string rel;
        auto pfdr = parentOf(comps, h.name, rel);
        if (!pfdr) return std::unexpected(pfdr.error());
        int pfd = *pfdr;
        std::string target = root + "/" + rel;
        const char* lc = last.c_str();
        // Recorded before creation. Skipped devices and unknown types take their name out again,
        // so a later opaque marker in the layer still clears what an earlier layer left there.
        written.insert(clean);

        struct stat st;
        // AT_SYMLINK_NOFOLLOW: a link in the way is seen as a link and removed, never written
        // through.
        bool existed = ::fstatat(pfd, lc, &st, AT_SYMLINK_NOFOLLOW) == 0;
        // Only folder over folder is kept, which merges the two layers' contents; anything else in
        // the way is removed first, and a failed removal aborts the layer.
        bool keptDir = existed && S_ISDIR(st.st_mode) && h.typeflag == '5';
        if (existed && !keptDir) {
            generation_++;
            if (auto r = removeTreeAt(pfd, last, last); !r) return r;
        }

        mode_t perm = mode_t(h.mode & 0777);
        // Example: a header mode of 04755 gives perm 0755 and fmode 04755; fifos and devices use
        // perm only.
        mode_t fmode = perm | mode_t(h.mode & (04000 | 02000 | 01000));
        timespec mt{h.mtimeSec, h.mtimeNsec};
        bool setTimes = true;
        switch (h.typeflag) {
        case '0': {
            // The file is created as 0600, with O_NOFOLLOW and O_TRUNC; its real mode is set only
            // after the contents and the owner.
            Fd f(::openat(pfd, lc, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!f) return failOS("open", target);
            for (;;) {
                auto k = tar.read(buf_.data(), buf_.size());
                if (!k) return inMember(k.error());
                // tar.read returns 0 at the end of the member.
                if (*k == 0) break;
                if (auto w = writeAll(f.get(), std::string_view(buf_.data(), *k)); !w)
                    return fail("write " + target, w.error());
            }
            // The mode goes on after the owner: a change of owner clears set-id bits.
            if (chown) (void)::fchown(f.get(), uid_t(h.uid), gid_t(h.gid));
            if (::fchmod(f.get(), fmode) != 0) return failOS("chmod", target);
            timespec ts[2] = {mt, mt};
            (void)::futimens(f.get(), ts);
            // The close result is checked because a write error can first show up there; release()
            // keeps Fd from closing the descriptor again.
            if (::close(f.release()) != 0) return failOS("close", target);
            continue;
        }
        case '1': {
            auto srcComps = cleanName(h.linkname);
            std::string srcText = root + "/" + joinNames(srcComps);
            Error err;
            bool ok = false;
            // A link source that cleans to the root itself is refused with EPERM.
            if (srcComps.empty()) {
                err = osError("link " + root, target, EPERM);
            } else {
                // Only the source's parent is walked. linkat gets the last name unresolved and no
                // follow flag, so a source that is a link is linked as that link.
                auto src = walkLayer(rootFd_.get(), Names(srcComps.begin(), srcComps.end() - 1),
                                     InRootWalk::Missing::Keep, quote(h.linkname),
                                     [&](const Names& at, int e) { return osError("open", root + "/" + joinNames(at), e); });
                if (!src) return std::unexpected(src.error());
                // Fewer components opened than names means part of the source path is missing; the
                // walk's error is reported, or ENOENT if it has none.
                bool there = src->opened == src->names.size();
                src->names.push_back(srcComps.back());
                srcText = root + "/" + joinNames(src->names);
                if (!there) {
                    err = osError("link " + srcText, target, src->missingErr ? src->missingErr : ENOENT);
                } else if (::linkat(src->fd.get(), srcComps.back().c_str(), pfd, lc, 0) != 0) {
                    err = osError("link " + srcText, target, errno);
                } else {
                    ok = true;
                }
            }
            if (!ok) return fail("hard link " + h.name, err);
            // The new name shares the source's inode, so times are not set on it again.
            setTimes = false;
            break;
        }
        case '2':
            // The link text is stored as given, absolute or with "..", without any check here.
            if (::symlinkat(h.linkname.c_str(), pfd, lc) != 0) return failOS("symlink " + h.linkname, target);
            setTimes = false;
            break;
        case '3':
        case '4': {
            uint64_t maj = uint64_t(h.devmajor), min = uint64_t(h.devminor);
            // The major number is shifted left by 8, the minor's low 8 bits go at the bottom, and
            // its higher bits are shifted by 12: major 1 with minor 3 gives 0x103.
            dev_t dev = dev_t((maj << 8) | (min & 0xff) | ((min & ~uint64_t(0xff)) << 12));
            mode_t type = h.typeflag == '3' ? S_IFCHR : S_IFBLK;
            // Without chown, or when mknodat fails, the node is skipped silently and its name
            // leaves written.
            if (!chown || ::mknodat(pfd, lc, type | perm, dev) != 0) {
                written.erase(clean);
                continue;
            }
            (void)::fchmodat(pfd, lc, perm, 0);  // the umask took bits from mknodat's mode
            break;
        }
        case '5':
            // EEXIST is tolerated, so a folder that is already there is reused.
            if (!keptDir && ::mkdirat(pfd, lc, 0755) != 0 && errno != EEXIST) return failOS("mkdir", target);
            (*dirs)[rel] = DirMeta{rel, fmode, mt};
            setTimes = false;
            break;
        case '6':
            if (::mknodat(pfd, lc, S_IFIFO | perm, 0) != 0) return failOS("mkfifo", target);
            // The umask took bits from mknodat's mode; the image's are wanted.
            if (::fchmodat(pfd, lc, perm, 0) != 0) return failOS("chmod", target);
            break;
        // Any other type, contiguous files included, is skipped and leaves no name in written.
        default:
            written.erase(clean);
            continue;
        }
        // Every kind that reaches this point gets its owner; AT_SYMLINK_NOFOLLOW changes a
        // symlink's own owner, and failures are ignored.
        if (chown) (void)::fchownat(pfd, lc, uid_t(h.uid), gid_t(h.gid), AT_SYMLINK_NOFOLLOW);
        if (setTimes) {
            timespec ts[2] = {mt, mt};
            (void)::utimensat(pfd, lc, ts, AT_SYMLINK_NOFOLLOW);
        }
    }
}

void Unpacker::finish() {
    // Does nothing if no layer was applied or if the root cannot be opened.
    if (!dirs || openRoot().has_value() == false) return;
    std::vector<const DirMeta*> order;
    for (auto& [k, v] : *dirs) order.push_back(&v);
    // Longest paths first: a child's path is always longer than its parent's, so each folder is
    // done before its parent gets a mode such as 0500 or 000 that would block the walk down to it.
    std::stable_sort(order.begin(), order.end(),
                     [](const DirMeta* a, const DirMeta* b) { return a->path.size() > b->path.size(); });
    for (const DirMeta* d : order) {
        auto comps = cleanName(d->path);
        if (comps.empty()) continue;
        InRootWalk how;
        // With noLinks, a path that now runs through a link is not followed at all.
        how.noLinks = true;
        auto pfd = walkInRoot(rootFd_.get(), Names(comps.begin(), comps.end() - 1), how);
        if (!pfd || !isDir(pfd->fd.get())) continue;  // a link or nothing on the way: a later layer replaced it
        struct stat st;
        const char* lc = comps.back().c_str();
        if (::fstatat(pfd->fd.get(), lc, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
        (void)::fchmodat(pfd->fd.get(), lc, d->mode, 0);
        timespec ts[2] = {d->mtime, d->mtime};
        (void)::utimensat(pfd->fd.get(), lc, ts, AT_SYMLINK_NOFOLLOW);
    }
}

}  // namespace kiv::oci
