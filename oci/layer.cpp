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

#include "common/text.h"
#include "oci/registry.h"
#include "common/tree.h"
#include "oci/tar.h"

namespace kiv::oci {

namespace {

constexpr int maxLinks = 40;

// Lexical clean of a rooted path ("/" + name): "." and ".." resolved, empty parts dropped.
std::vector<std::string> cleanRooted(std::string_view p) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i <= p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view c = p.substr(i, j - i);
        if (c.empty() || c == ".") {
        } else if (c == "..") {
            if (!out.empty()) out.pop_back();
        } else {
            out.emplace_back(c);
        }
        i = j + 1;
    }
    return out;
}

// A layer's name: one leading "./" dropped, then cleaned as a rooted path.
std::vector<std::string> cleanName(std::string_view name) {
    if (name.starts_with("./")) name.remove_prefix(2);
    std::string rooted = "/";
    rooted += name;
    return cleanRooted(rooted);
}

std::string join(const std::vector<std::string>& comps, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; i++) {
        if (i) s += '/';
        s += comps[i];
    }
    return s;
}
std::string join(const std::vector<std::string>& comps) { return join(comps, comps.size()); }

std::string rootedText(const std::vector<std::string>& comps) { return "/" + join(comps); }

bool isLinkAt(int rootfd, const std::string& rel) {
    struct stat st;
    if (rel.empty()) return false;
    return ::fstatat(rootfd, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Resolves links on the way to a name the way the system would if rootfd were "/": link texts
// are cleaned as rooted paths and resolved from the root again, so nothing leads outside.
class Resolver {
public:
    Resolver(int rootfd, std::string quoted) : rootfd_(rootfd), quoted_(std::move(quoted)) {}

    Result<std::vector<std::string>> resolve(const std::vector<std::string>& comps, bool resolveLast,
                                             int* shared = nullptr) {
        std::vector<std::string> cur;
        for (size_t i = 0; i < comps.size(); i++) {
            cur.push_back(comps[i]);
            if (i + 1 == comps.size() && !resolveLast) break;
            int local = 0;
            int& count = shared ? *shared : local;
            for (;;) {
                std::string rel = join(cur);
                if (rel.size() >= PATH_MAX) return failOS("lstat", rel, ENAMETOOLONG);
                if (!isLinkAt(rootfd_, rel)) break;
                if (count >= maxLinks) return fail("bad path " + quoted_);
                char buf[PATH_MAX];
                ssize_t n = ::readlinkat(rootfd_, rel.c_str(), buf, sizeof buf);
                if (n < 0) break;
                count++;
                std::string_view t(buf, size_t(n));
                std::vector<std::string> place;
                if (t.starts_with('/')) {
                    place = cleanRooted(t);
                } else {
                    std::string p = "/" + join(cur, cur.size() - 1) + "/";
                    p += t;
                    place = cleanRooted(p);
                }
                auto r = resolve(place, false, &count);
                if (!r) return r;
                cur = std::move(*r);
            }
        }
        return cur;
    }

private:
    int rootfd_;
    std::string quoted_;
};

Result<Fd> openRootFd(const std::string& root) {
    Fd fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return failOS("open", root);
    return fd;
}

// Opens the folder at comps[0..n) below rootfd, never following a link; with create, missing
// folders are made with mode 0755.
Result<Fd> openDirAt(int rootfd, const std::vector<std::string>& comps, size_t n, bool create,
                     const std::string& root) {
    Fd cur(::fcntl(rootfd, F_DUPFD_CLOEXEC, 0));
    if (!cur) return failOS("dup", root);
    for (size_t i = 0; i < n; i++) {
        const char* c = comps[i].c_str();
        int fd = ::openat(cur.get(), c, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && create) {
            if (::mkdirat(cur.get(), c, 0755) != 0 && errno != EEXIST)
                return failOS("mkdir", root + "/" + join(comps, i + 1));
            fd = ::openat(cur.get(), c, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) {
            int e = errno == ELOOP ? ENOTDIR : errno;
            return failOS(create ? "mkdir" : "open", root + "/" + join(comps, i + 1), e);
        }
        cur = Fd(fd);
    }
    return cur;
}

}  // namespace

Result<std::string> safeJoin(const std::string& root, const std::string& name) {
    auto comps = cleanName(name);
    if (comps.empty()) return root;
    auto rootfd = openRootFd(root);
    if (!rootfd) return std::unexpected(rootfd.error());
    Resolver res(rootfd->get(), quote(name));
    auto r = res.resolve(comps, false);
    if (!r) return std::unexpected(r.error());
    return root + "/" + join(*r);
}

Result<> Unpacker::openRoot() {
    if (rootFd_) return {};
    auto fd = openRootFd(Root);
    if (!fd) return std::unexpected(fd.error());
    rootFd_ = std::move(*fd);
    return {};
}

// The open parent folder of an entry, missing folders made; the result stays valid until the next
// removal, so that consecutive entries of one folder resolve it once.
Result<int> Unpacker::parentOf(const std::vector<std::string>& comps, const std::string& name, std::string& relOut) {
    std::string parentName = join(comps, comps.size() - 1);
    if (cache_.fd && cache_.generation == generation_ && cache_.name == parentName) {
        relOut = join(cache_.resolved);
        if (!relOut.empty()) relOut += '/';
        relOut += comps.back();
        return cache_.fd.get();
    }
    Resolver res(rootFd_.get(), quote(name));
    auto r = res.resolve(comps, false);
    if (!r) return std::unexpected(r.error());
    relOut = join(*r);
    if (relOut.size() >= PATH_MAX) return failOS("open", Root + "/" + relOut, ENAMETOOLONG);
    auto fd = openDirAt(rootFd_.get(), *r, r->size() - 1, true, Root);
    if (!fd) return std::unexpected(fd.error());
    cache_.name = parentName;
    cache_.resolved.assign(r->begin(), r->end() - 1);
    cache_.fd = std::move(*fd);
    cache_.generation = generation_;
    return cache_.fd.get();
}

Result<> Unpacker::Apply(Reader& input) {
    if (!dirs) dirs.emplace();
    if (auto r = openRoot(); !r) return r;
    if (buf_.empty()) buf_.resize(1 << 20);
    auto dec = Decompress(input);
    if (!dec) return std::unexpected(dec.error());
    TarReader tar(**dec);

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
        if (!*more) return (*dec)->close();

        auto comps = cleanName(h.name);
        std::string clean = rootedText(comps);
        std::string last = comps.empty() ? "" : comps.back();

        if (last.starts_with(".wh.")) {
            std::vector<std::string> dirComps(comps.begin(), comps.end() - 1);
            std::string dirClean = rootedText(dirComps);
            bool isOpaque = last == ".wh..wh..opq";
            std::string victim = last.substr(4);
            if (isOpaque ? opaque.contains(dirClean) : (victim.empty() || victim == "." || victim == ".."))
                continue;
            if (isOpaque) opaque.insert(dirClean);
            Resolver res(rootFd_.get(), quote(h.name));
            auto dir = res.resolve(dirComps, true);
            if (!dir) return std::unexpected(dir.error());
            auto dfd = openDirAt(rootFd_.get(), *dir, dir->size(), false, Root);
            if (!dfd) continue;  // nothing there to remove
            generation_++;
            if (!isOpaque) {
                (void)removeTreeAt(dfd->get(), victim, victim);
                continue;
            }
            Fd listing(::openat(dfd->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!listing) continue;
            DIR* d = ::fdopendir(listing.release());
            if (!d) continue;
            std::vector<std::string> children;
            while (struct dirent* e = ::readdir(d)) {
                std::string_view n = e->d_name;
                if (n != "." && n != "..") children.emplace_back(n);
            }
            ::closedir(d);
            std::string prefix = dirClean == "/" ? "/" : dirClean + "/";
            for (auto& c : children)
                if (!written.contains(prefix + c)) (void)removeTreeAt(dfd->get(), c, c);
            continue;
        }

        if (comps.empty()) continue;  // the root itself
        std::string rel;
        auto pfdr = parentOf(comps, h.name, rel);
        if (!pfdr) return std::unexpected(pfdr.error());
        int pfd = *pfdr;
        std::string target = Root + "/" + rel;
        const char* lc = last.c_str();
        written.insert(clean);

        struct stat st;
        bool existed = ::fstatat(pfd, lc, &st, AT_SYMLINK_NOFOLLOW) == 0;
        bool keptDir = existed && S_ISDIR(st.st_mode) && h.typeflag == '5';
        if (existed && !keptDir) {
            generation_++;
            if (auto r = removeTreeAt(pfd, last, last); !r) return r;
        }

        mode_t perm = mode_t(h.mode & 0777);
        mode_t fmode = perm | mode_t(h.mode & (04000 | 02000 | 01000));
        timespec mt{h.mtimeSec, h.mtimeNsec};
        bool setTimes = true;
        switch (h.typeflag) {
        case '0': {
            Fd f(::openat(pfd, lc, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!f) return failOS("open", target);
            for (;;) {
                auto k = tar.read(buf_.data(), buf_.size());
                if (!k) return inMember(k.error());
                if (*k == 0) break;
                if (auto w = writeAll(f.get(), std::string_view(buf_.data(), *k)); !w)
                    return fail("write " + target, w.error());
            }
            // The mode goes on after the owner: a change of owner clears set-id bits.
            if (Chown) (void)::fchown(f.get(), uid_t(h.uid), gid_t(h.gid));
            if (::fchmod(f.get(), fmode) != 0) return failOS("chmod", target);
            timespec ts[2] = {mt, mt};
            (void)::futimens(f.get(), ts);
            if (::close(f.release()) != 0) return failOS("close", target);
            continue;
        }
        case '1': {
            auto srcComps = cleanName(h.linkname);
            std::string srcText = Root + "/" + join(srcComps);
            Error err;
            bool ok = false;
            if (srcComps.empty()) {
                err = osError("link " + Root, target, EPERM);
            } else {
                Resolver res(rootFd_.get(), quote(h.linkname));
                auto src = res.resolve(srcComps, false);
                if (!src) return std::unexpected(src.error());
                srcText = Root + "/" + join(*src);
                auto sfd = openDirAt(rootFd_.get(), *src, src->size() - 1, false, Root);
                if (!sfd) {
                    err = osError("link " + srcText, target, sfd.error().err ? sfd.error().err : ENOENT);
                } else if (::linkat(sfd->get(), src->back().c_str(), pfd, lc, 0) != 0) {
                    err = osError("link " + srcText, target, errno);
                } else {
                    ok = true;
                }
            }
            if (!ok) return fail("hard link " + h.name, err);
            setTimes = false;
            break;
        }
        case '2':
            if (::symlinkat(h.linkname.c_str(), pfd, lc) != 0) return failOS("symlink " + h.linkname, target);
            setTimes = false;
            break;
        case '3':
        case '4': {
            uint64_t maj = uint64_t(h.devmajor), min = uint64_t(h.devminor);
            dev_t dev = dev_t((maj << 8) | (min & 0xff) | ((min & ~uint64_t(0xff)) << 12));
            mode_t type = h.typeflag == '3' ? S_IFCHR : S_IFBLK;
            if (!Chown || ::mknodat(pfd, lc, type | perm, dev) != 0) {
                written.erase(clean);
                continue;
            }
            (void)::fchmodat(pfd, lc, perm, 0);  // the umask took bits from mknodat's mode
            break;
        }
        case '5':
            if (!keptDir && ::mkdirat(pfd, lc, 0755) != 0 && errno != EEXIST) return failOS("mkdir", target);
            (*dirs)[rel] = dirMeta{rel, fmode, mt};
            setTimes = false;
            break;
        case '6':
            if (::mknodat(pfd, lc, S_IFIFO | perm, 0) != 0) return failOS("mkfifo", target);
            // The umask took bits from mknodat's mode; the image's are wanted.
            if (::fchmodat(pfd, lc, perm, 0) != 0) return failOS("chmod", target);
            break;
        default:
            written.erase(clean);
            continue;
        }
        if (Chown) (void)::fchownat(pfd, lc, uid_t(h.uid), gid_t(h.gid), AT_SYMLINK_NOFOLLOW);
        if (setTimes) {
            timespec ts[2] = {mt, mt};
            (void)::utimensat(pfd, lc, ts, AT_SYMLINK_NOFOLLOW);
        }
    }
}

void Unpacker::Finish() {
    if (!dirs || openRoot().has_value() == false) return;
    std::vector<const dirMeta*> order;
    for (auto& [k, v] : *dirs) order.push_back(&v);
    std::stable_sort(order.begin(), order.end(),
                     [](const dirMeta* a, const dirMeta* b) { return a->path.size() > b->path.size(); });
    for (const dirMeta* d : order) {
        auto comps = cleanRooted("/" + d->path);
        if (comps.empty()) continue;
        auto pfd = openDirAt(rootFd_.get(), comps, comps.size() - 1, false, Root);
        if (!pfd) continue;  // a link or nothing on the way: a later layer replaced it
        struct stat st;
        const char* lc = comps.back().c_str();
        if (::fstatat(pfd->get(), lc, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
        (void)::fchmodat(pfd->get(), lc, d->mode, 0);
        timespec ts[2] = {d->mtime, d->mtime};
        (void)::utimensat(pfd->get(), lc, ts, AT_SYMLINK_NOFOLLOW);
    }
}

}  // namespace kiv::oci
