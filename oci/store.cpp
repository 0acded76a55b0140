/*
 * Keeps unpacked images in a store folder and finds them again by digest, by tag, or by archive
 * name. A builder gets a random, flock-locked folder under tmp/ from tmpDir and fills it. commit
 * then writes image.json into that folder and renames it to images/<id>. removeStaleTmp deletes
 * only the tmp folders whose lock it can take, so a live builder's folder stays. Tag and archive
 * records are files under tags/, named by a hash of the reference and holding an image id and a
 * newline; find and findArchive accept that id only when lookup finds image.json and rootfs.
 */
#include "common/tree.h"
#include "oci/store.h"

#include <cerrno>
#include <dirent.h>
#include <vector>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "oci/layer.h"
#include "oci/stream.h"

namespace kiv::oci {

namespace {

// Strips the six characters that std::isspace accepts in the C locale, so a record written as
// "id\n" or padded with blanks reads back as the bare id.
std::string trimSpace(std::string_view s) {
    auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && sp(s.front())) s.remove_prefix(1);
    while (!s.empty() && sp(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// Lower-case hex of the first 12 bytes of the SHA-256 of s.
std::string key24(std::string_view s) { return sha256Digest(s).substr(7, 24); }

// Makes tags/ with mode 0700 before writing the 0600 record; the newline appended here is removed
// again by trimSpace when the record is read.
Result<> writeRecord(const std::string& dir, const std::string& path, const std::string& id) {
    if (auto r = mkdirAll(dir, 0700); !r) return r;
    return writeFileAtomic(path, id + "\n", 0600);
}

}  // namespace

// Example: "sha256:" followed by 64 'a', with arch "x86_64", gives 32 'a' + "-amd64" (see the
// tests). A digest without the prefix is used as it stands.
std::string imageID(std::string_view digest, std::string_view arch) {
    if (digest.starts_with("sha256:")) digest.remove_prefix(7);
    return std::string(digest.substr(0, 32)) + "-" + archOf(arch);
}

// Rejecting every dot also rejects "." and "..", so imageDir(id) and the lock file stay directly
// inside their folders.
bool plainID(std::string_view id) {
    return !id.empty() && id.find_first_of("/\\.") == std::string_view::npos;
}

// After reset, fd_ is empty, so a later call (such as the one from the destructor) does nothing.
void StoreLock::unlock() {
    if (fd_) {
        ::flock(fd_.get(), LOCK_UN);
        fd_.reset();
    }
}

Result<> mkdirAll(const std::string& path, mode_t mode) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return failOS("mkdir", path, ENOTDIR);
    }
    // Finds the slash before the last component, ignoring trailing slashes: for "a/b/c/" it finds
    // the slash before "c", so "a/b" is made first.
    auto slash = path.find_last_not_of('/');
    slash = slash == std::string::npos ? std::string::npos : path.rfind('/', slash);
    // slash > 0 stops the recursion at "/" for absolute paths, where the parent would be the empty
    // string.
    if (slash != std::string::npos && slash > 0) {
        if (auto r = mkdirAll(path.substr(0, slash), mode); !r) return r;
    }
    if (::mkdir(path.c_str(), mode) != 0) {
        // errno is saved because the stat below may overwrite it. A folder made by another process
        // between the first stat and mkdir counts as success.
        int e = errno;
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return failOS("mkdir", path, e);
    }
    return {};
}

std::optional<Image> Store::lookup(const std::string& id) const {
    // Checked first, so an id such as "../x" cannot reach outside images/.
    if (!plainID(id)) return std::nullopt;
    auto text = readFile(imageDir(id) + "/image.json");
    if (!text) return std::nullopt;
    auto img = parseImage(*text);
    if (!img) return std::nullopt;
    struct stat st;
    // A folder without rootfs counts as a miss even when its record parses.
    if (::stat(RootFS(id).c_str(), &st) != 0) return std::nullopt;
    return *img;
}

std::string Store::tagFile(std::string_view arch, const Ref& r) const {
    // archOf is applied, so "x86_64" and "amd64" share a tag file; "|" separates the arch from the
    // tag.
    return path("tags/" + key24(r.registry + "/" + r.repository + ":" + r.tag + "|" + archOf(arch)));
}

// Hashes the reference exactly as given, so "/a.tar" and "/b/../a.tar" get different records.
std::string Store::archiveFile(const std::string& ref) const { return path("tags/archive-" + key24(ref)); }

std::pair<std::optional<Image>, std::string> Store::find(std::string_view arch, const Ref& r) const {
    // A digest reference never reads a tag file; its id comes straight from the digest and arch.
    if (!r.digest.empty()) {
        std::string id = imageID(r.digest, arch);
        if (auto img = lookup(id)) return {img, id};
        return {std::nullopt, ""};
    }
    auto text = readFile(tagFile(arch, r));
    if (!text) return {std::nullopt, ""};
    std::string id = trimSpace(*text);
    // A record that names an id lookup cannot find is a miss, and the id is not returned either.
    if (auto img = lookup(id)) return {img, id};
    return {std::nullopt, ""};
}

std::pair<std::optional<Image>, std::string> Store::findArchive(const std::string& ref) const {
    auto text = readFile(archiveFile(ref));
    if (!text) return {std::nullopt, ""};
    std::string id = trimSpace(*text);
    if (auto img = lookup(id)) return {img, id};
    return {std::nullopt, ""};
}

Result<> Store::rememberArchive(const std::string& ref, const std::string& id) const {
    return writeRecord(path("tags"), archiveFile(ref), id);
}

Result<> Store::rememberTag(std::string_view arch, const std::string& id, const Ref& r) const {
    // Nothing is written for digest references or for a missing tag, and the call still succeeds,
    // because find reads no tag file for these.
    if (!r.digest.empty() || r.tag.empty()) return {};
    return writeRecord(path("tags"), tagFile(arch, r), id);
}

Result<StoreLock> Store::lock(const std::string& name) const {
    if (!plainID(name)) return fail("lock " + name + ": not a plain image id");
    std::string dir = path("locks");
    if (auto r = mkdirAll(dir, 0700); !r) return std::unexpected(r.error());
    std::string file = dir + "/" + name + ".lock";
    // O_CLOEXEC keeps programs exec'd later from holding the open file, and so the lock, after
    // unlock(). The lock file itself is never deleted.
    Fd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return failOS("open", file);
    // Blocks until the current holder lets go, retrying when a signal interrupts the wait.
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return failOS("flock", file);
    }
    return StoreLock(std::move(fd));
}

TmpFolder::~TmpFolder() {
    // Removed while still locked, so that no sweep takes it for a dead builder's half.
    if (!path_.empty()) (void)removeTree(path_);
}

Result<TmpFolder> Store::tmpDir() const {
    for (;;) {
        // Six random bytes give the 12 hex digits of the folder name.
        unsigned char b[6];
        size_t got = 0;
        while (got < sizeof b) {
            ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                return failOS("getrandom", "");
            }
            got += size_t(n);
        }
        std::string dir = path("tmp/" + hexText(b, sizeof b));
        if (auto r = mkdirAll(dir, 0700); !r) return std::unexpected(r.error());
        // The lock is taken on the directory itself, which is the same object removeStaleTmp tries
        // to lock.
        Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) return failOS("open", dir);
        while (::flock(fd.get(), LOCK_EX) != 0)
            if (errno != EINTR) return failOS("flock", dir);
        // A sweep may have taken the fresh, still unlocked folder for a stale one and removed it.
        struct stat st;
        if (::fstat(fd.get(), &st) != 0) return failOS("stat", dir);
        // A directory removed after being opened reports zero links through the open descriptor,
        // so the loop starts over with a new name.
        if (st.st_nlink > 0) return TmpFolder(dir, std::move(fd));
    }
}

void Store::removeStaleTmp() const {
    std::string tmp = path("tmp");
    Fd dir(::open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // No tmp/ folder means there is nothing to sweep.
    if (!dir) return;
    std::vector<std::string> names;
    {
        // A second descriptor is used for listing because closedir closes the one handed to
        // fdopendir, while dir must stay open for the openat calls below.
        Fd listing(::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        DIR* d = listing ? ::fdopendir(listing.get()) : nullptr;
        if (!d) return;
        listing.release();
        while (struct dirent* e = ::readdir(d)) {
            std::string_view n = e->d_name;
            if (n != "." && n != "..") names.emplace_back(n);
        }
        ::closedir(d);
    }
    // All names are collected first, so nothing is removed while readdir is still walking the
    // folder.
    for (const auto& n : names) {
        Fd fd(::openat(dir.get(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) continue;
        // A live builder holds its folder's lock until the folder is committed or removed.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        (void)removeTreeAt(dir.get(), n, n);
    }
}

Result<> Store::commit(const std::string& tmp, const std::string& id, const Image& img) const {
    if (!plainID(id)) return fail("commit: " + id + " is not a plain image id");
    std::string rec = tmp + "/image.json";
    {
        // The record goes into tmp before the rename, so images/<id> never appears without its
        // image.json.
        Fd fd(::open(rec.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd) return failOS("open", rec);
        if (auto r = writeAll(fd.get(), imageFileText(img)); !r) return fail("write " + rec, r.error());
        if (::close(fd.release()) != 0) return failOS("close", rec);
    }
    // Other users must not reach the images: a set-user-id file of an image would run as its owner.
    if (auto r = mkdirAll(path("images"), 0700); !r) return r;
    (void)::chmod(path("images").c_str(), 0700);
    std::string dst = imageDir(id);
    struct stat st;
    // When dst already exists, the rename is skipped and tmp is simply removed. Renaming onto a
    // non-empty folder fails with ENOTEMPTY or EEXIST.
    if (::lstat(dst.c_str(), &st) != 0) {
        if (::rename(tmp.c_str(), dst.c_str()) == 0) return {};
        // Another builder renamed its copy first: the image is stored.
        if (errno != ENOTEMPTY && errno != EEXIST) return failOS("rename " + tmp, dst);
    }
    // The stored image stays; ours goes now, so that nothing is left behind in tmp/.
    (void)removeTree(tmp);
    return {};
}

}  // namespace kiv::oci
