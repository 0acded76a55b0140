/*
 * Resolves a path one name at a time beneath a root descriptor, so that neither ".." nor a link
 * target leads out of it. walkInRoot opens each name with openat relative to the last opened
 * folder and handles ".." by dropping the last name. It splices a link's text into the names still
 * to walk, holds descriptors only for the deepest kHeldLevels folders and reopens dropped ones
 * from the root when it climbs back. It returns the last descriptor together with the resolved
 * names. recheckInRoot then reopens those names through openat2 confined to the root and compares
 * device and inode; where the kernel cannot do that check, it switches the check off.
 */
#include "common/in_root.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/path.h"

namespace kiv {

namespace {

// O_PATH opens a name without read access, and O_NOFOLLOW makes a link itself the result, so the
// walk can read and resolve the link on its own.
constexpr int kWalkFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
// The recheck asks the kernel to confine the lookup to the root and to refuse links entirely; the
// names it gets are already resolved, so none should be a link.
constexpr uint64_t kResolveFlags = RESOLVE_IN_ROOT | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
// openat2 can answer EAGAIN when the lookup raced with a concurrent change, so the call is retried
// up to this many extra times.
constexpr int kMaxAgain = 8;
// Descriptors held for the deepest folders of a walk; shallower ones are opened again from the root
// when ".." or a link leads back to them, so a deep path costs no descriptor per level.
constexpr size_t kHeldLevels = 8;

// The leading "/" makes the text rooted before cleanPath, so the resulting names are relative to
// the root.
Names cleanRooted(std::string_view path) { return splitPath(cleanPath("/" + std::string(path))); }

Error defaultError(WalkStop stop, const Names& at, int err) {
    // The table is indexed by int(stop), so its texts follow the order of WalkStop; an errno of 0
    // gives the text without an OS description.
    static constexpr const char* kWhat[] = {"open", "link", "not a folder", "refused"};
    if (!err) return Error(std::string(kWhat[int(stop)]) + " /" + joinNames(at));
    return osError(kWhat[int(stop)], "/" + joinNames(at), err);
}

}  // namespace

// Empty parts and "." are dropped while ".." is kept. Looping while i <= size also handles the
// final part. For example, "/a//./b/" gives {a, b}.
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

// The names are joined with "/" and no leading slash; an empty list gives "".
std::string joinNames(const Names& names) {
    std::string s;
    for (const auto& n : names) {
        if (!s.empty()) s += "/";
        s += n;
    }
    return s;
}

Result<std::string> readlinkFD(int fd) {
    // readlinkat with an empty path reads the link that the O_PATH descriptor itself refers to. A
    // result that fills the whole buffer may be cut short, so the read is retried with a larger
    // buffer; once 65536 bytes is exceeded it fails with ENAMETOOLONG.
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
    // The raw call returns -errno on failure, so callers compare the result against negated errno
    // values.
    long r = ::syscall(SYS_openat2, dir, path, &how, sizeof how);
    return r < 0 ? -errno : int(r);
}

// Two descriptors refer to the same object when both device and inode match; a failed fstat counts
// as different.
bool sameFile(int a, int b) {
    struct stat sa, sb;
    if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Returns the file type bits, or a negative errno. Because the link is not followed, a link
// reports S_IFLNK.
int statAt(int dir, const std::string& name) {
    Fd fd(::openat(dir, name.c_str(), kWalkFlags));
    if (!fd) return -errno;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return -errno;
    return int(st.st_mode & S_IFMT);
}

Result<Walked> walkInRoot(int rootFd, Names pending, const InRootWalk& how) {
    using Missing = InRootWalk::Missing;
    // In lexical mode ".." is resolved on the text before walking, so "a/../b" never opens a.
    if (how.lexical) pending = cleanRooted(joinNames(pending));
    Walked out;
    Names& names = out.names;
    // open[i] belongs to names[i]; open is shorter than names once a missing name has been kept,
    // and an empty Fd marks a level that was dropped.
    std::vector<Fd> open;  // one per opened name; only the deepest kHeldLevels stay held
    // After ".." or a link led back up: the deepest opened folder is held again, reopened from the
    // root by its resolved names (0 or the errno of a name that is gone or became a link meanwhile).
    auto holdDeepest = [&]() -> int {
        // Nothing needs reopening when no name has been opened yet or when the deepest descriptor
        // is still held.
        if (open.empty() || open.back()) return 0;
        int dir = rootFd;
        for (size_t i = 0; i < open.size(); ++i) {
            if (!open[i]) {
                open[i] = Fd(::openat(dir, names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!open[i]) return errno;
            }
            dir = open[i].get();
            // Each reopen drops the descriptor kHeldLevels levels above it, so no more than
            // kHeldLevels stay held.
            if (i >= kHeldLevels) open[i - kHeldLevels].reset();
        }
        return 0;
    };
    // The failing name is appended to the names walked so far, and a describe hook, if given,
    // builds the error instead of defaultError.
    auto stop = [&](WalkStop s, const std::string& c, int err) {
        Names at = names;
        at.push_back(c);
        return std::unexpected(how.describe ? how.describe(s, at, err) : defaultError(s, at, err));
    };
    // links counts every link followed over the whole walk and is checked against kMaxLinks to end
    // loops.
    int links = 0;
    size_t next = 0;
    // `pending` is consumed from the front; link texts are spliced in at `next`.
    while (next < pending.size()) {
        std::string c = std::move(pending[next++]);
        if (c == "..") {
            if (!names.empty()) {
                // A descriptor is dropped only when the last name was actually opened. A ".." at
                // the root does nothing, so the walk cannot climb above the root.
                if (open.size() == names.size()) open.pop_back();
                names.pop_back();
            }
            continue;
        }
        // Once a name is missing under Keep, every later name is appended as text without being
        // opened.
        if (open.size() < names.size()) {  // below a missing name kept as given
            names.push_back(std::move(c));
            continue;
        }
        // The refused hook applies only to the first name below the root.
        if (names.empty() && how.refused && how.refused(c)) return stop(WalkStop::Refused, c, 0);
        // The deepest folder must be held again before a name can be opened relative to it.
        if (int err = holdDeepest()) return stop(WalkStop::Open, c, err);
        int top = open.empty() ? rootFd : open.back().get();
        Fd fd(::openat(top, c.c_str(), kWalkFlags));
        // Under Create a missing folder is made and then opened. EEXIST means it appeared in the
        // meantime; it is still opened with O_NOFOLLOW, so a link planted there is handled as a
        // link.
        if (!fd && errno == ENOENT && how.missing == Missing::Create) {
            if (::mkdirat(top, c.c_str(), 0755) == 0 || errno == EEXIST) fd = Fd(::openat(top, c.c_str(), kWalkFlags));
        }
        if (!fd) {
            int err = errno;
            // Under Keep the errno is recorded and the name is kept unopened; the walk continues.
            if (how.missing != Missing::Keep) return stop(WalkStop::Open, c, err);
            out.missingErr = err;
            names.push_back(std::move(c));
            continue;
        }
        struct stat st;
        if (::fstat(fd.get(), &st) != 0) return stop(WalkStop::Open, c, errno);
        if (S_ISLNK(st.st_mode)) {
            // With noLinks any link fails with ELOOP, and its text is never read.
            auto text = how.noLinks ? Result<std::string>() : readlinkFD(fd.get());
            fd.reset();
            int err = 0;
            if (how.noLinks || ++links > kMaxLinks) err = ELOOP;
            else if (!text) err = text.error().err;
            else if (text->empty()) err = ENOENT;
            if (err) return stop(WalkStop::Link, c, err);
            Names rest;
            if (how.lexical) {
                // The cleaned target shares its first names with the walked path: those stay open.
                Names target = cleanRooted((*text)[0] == '/' ? *text : joinNames(names) + "/" + *text);
                size_t same = 0;
                while (same < names.size() && same < target.size() && names[same] == target[same]) ++same;
                open.resize(same);
                names.resize(same);
                rest.assign(std::make_move_iterator(target.begin() + long(same)), std::make_move_iterator(target.end()));
            } else {
                // An absolute target restarts from the root. A relative target's names, ".."
                // included, are walked from the current folder.
                if ((*text)[0] == '/') {
                    open.clear();
                    names.clear();
                }
                rest = splitPath(*text);
            }
            // The names that were still pending before the link follow the link's own names.
            rest.insert(rest.end(), std::make_move_iterator(pending.begin() + long(next)),
                        std::make_move_iterator(pending.end()));
            pending = std::move(rest);
            next = 0;
            continue;
        }
        // A non-folder with names still after it fails with ENOTDIR. Under Keep it is pushed
        // instead, and the next openat below it fails, so that later name is kept as missing.
        if (!S_ISDIR(st.st_mode) && next < pending.size() && how.missing != Missing::Keep)
            return stop(WalkStop::NotFolder, c, ENOTDIR);
        open.push_back(std::move(fd));
        names.push_back(std::move(c));
        // For example, opening a ninth folder closes the descriptor of the first one.
        if (open.size() > kHeldLevels) open[open.size() - 1 - kHeldLevels].reset();
    }
    // A ".." at the end may have left the deepest opened folder unheld, so it is reopened before
    // it is returned.
    if (int err = holdDeepest()) return std::unexpected(sysError(err));
    // opened counts the names that were actually opened; the names beyond that count were kept as
    // missing.
    out.opened = open.size();
    if (open.empty()) {
        // When no name was opened, the caller receives a duplicate of the root, which it then
        // owns.
        out.fd = Fd(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
        if (!out.fd) return std::unexpected(sysError(errno));
    } else {
        out.fd = std::move(open.back());
    }
    return out;
}

Result<> recheckInRoot(int rootFd, int fd, const Names& names, const Openat2Fn& call, bool& off) {
    // Once off is set, every later check passes without calling openat2.
    if (off) return {};
    // An empty list of names rechecks the root itself through ".".
    std::string rel = names.empty() ? "." : joinNames(names);
    int r = call(rootFd, rel.c_str(), kWalkFlags, kResolveFlags);
    for (int i = 0; r == -EAGAIN && i < kMaxAgain; ++i) r = call(rootFd, rel.c_str(), kWalkFlags, kResolveFlags);
    // These errors mean openat2 cannot be used here at all, so the check is switched off for later
    // calls instead of failing.
    if (r == -ENOSYS || r == -EPERM || r == -EINVAL || r == -E2BIG) {
        off = true;
        return {};
    }
    if (r < 0) return std::unexpected(sysError(-r));
    Fd again(r);
    // A different device or inode means the names now lead to another object than the one the walk
    // opened.
    if (!sameFile(fd, again.get())) return fail("another object");
    return {};
}

}  // namespace kiv
