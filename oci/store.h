// The image store: unpacked images under images/<id>, tag and archive records under tags/, per-image
// lock files under locks/, images being built under tmp/.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "common/error.h"
#include "common/fs.h"
#include "http/context.h"
#include "oci/image.h"
#include "oci/ref.h"

namespace kiv::oci {

using http::Context;
class Client;

// Called after each applied layer: position from 1, count, digest, declared size.
using LayerFunc = std::function<void(int i, int n, const std::string& digest, int64_t size)>;

// "sha256:" dropped, the first 32 digits, "-", archOf(arch).
std::string imageID(std::string_view digest, std::string_view arch);

// An id or lock name that can stand as one path component: non-empty, without "/", "\" and ".".
bool plainID(std::string_view id);

// A held image lock; released by unlock() or when it goes away (and by the kernel when the process ends).
class StoreLock {
public:
    StoreLock() = default;
    explicit StoreLock(Fd fd) : fd_(std::move(fd)) {}
    StoreLock(StoreLock&&) = default;
    StoreLock& operator=(StoreLock&&) = default;
    ~StoreLock() { unlock(); }
    void unlock();
private:
    Fd fd_;
};

// A folder tmp/<12 hex digits> being filled, locked while it lives so that a later pull or import
// can tell it from one whose builder died. Removed when it goes away, unless kept (committed).
class TmpFolder {
public:
    TmpFolder() = default;
    TmpFolder(std::string path, Fd lock) : path_(std::move(path)), lock_(std::move(lock)) {}
    TmpFolder(TmpFolder&&) = default;
    TmpFolder& operator=(TmpFolder&&) = delete;
    ~TmpFolder();
    const std::string& path() const { return path_; }
    // The folder was committed: nothing to remove.
    void keep() { path_.clear(); }
private:
    std::string path_;
    Fd lock_;
};

struct Store {
    std::string dir;
    std::function<void(uint64_t done, uint64_t total)> Bytes;  // pull progress, optional

    std::string RootFS(const std::string& id) const { return imageDir(id) + "/rootfs"; }
    std::string imageDir(const std::string& id) const { return path("images/" + id); }
    // A path below dir; relative to the working folder when dir is empty, never below "/".
    std::string path(const std::string& rel) const { return dir.empty() ? rel : dir + "/" + rel; }

    // The stored record, when image.json reads and parses and rootfs exists.
    std::optional<Image> lookup(const std::string& id) const;
    // Through the digest when the reference has one, else through its tag file.
    std::pair<std::optional<Image>, std::string> find(std::string_view arch, const Ref& r) const;
    std::pair<std::optional<Image>, std::string> findArchive(const std::string& ref) const;
    Result<> rememberArchive(const std::string& ref, const std::string& id) const;
    Result<> rememberTag(std::string_view arch, const std::string& id, const Ref& r) const;

    Result<StoreLock> lock(const std::string& name) const;

    // A fresh private folder tmp/<12 hex digits>, locked.
    Result<TmpFolder> tmpDir() const;
    // Removes the folders under tmp/ that no live builder holds (left by a killed pull or import).
    void removeStaleTmp() const;
    // Writes image.json into tmp and moves tmp to images/<id>; an image already there is kept and tmp removed.
    Result<> commit(const std::string& tmp, const std::string& id, const Image& img) const;

    // Puts an image from an archive file (OCI layout, docker-save or plain root file system, each
    // possibly gzipped) into the store. chown: running as root (owners and devices applied).
    Result<std::pair<Image, std::string>> Import(const std::string& path, const std::string& ref,
                                                 std::string_view arch, bool chown) const;

    // Brings one image from a registry into the store under its lock; a stored image is returned at once.
    Result<std::pair<Image, std::string>> pull(const Context& ctx, Client& client, std::string_view arch, bool chown,
                                               const Ref& r, const LayerFunc& onLayer) const;

    std::string tagFile(std::string_view arch, const Ref& r) const;
    std::string archiveFile(const std::string& ref) const;
};

// mkdir -p with one mode for every folder it makes.
Result<> mkdirAll(const std::string& path, mode_t mode);

}  // namespace kiv::oci
