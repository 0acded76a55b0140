/*
 * Keeps a two-sided record of which sandbox folders use which image. The folder's image.id names
 * the image, and the store holds refs/<id>/<kivRefName of the folder> containing the folder's
 * path. recordImageUse first drops the record under the previous image, then writes image.id and
 * the new record. imageUsers reads those records back, deletes any that no longer match, and adds
 * subfolders of the given folders whose image.id names the id.
 */
#include "cmd/kivrun/imageuse.h"

#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "cmd/kivrun/cli.h"
#include "common/fs.h"
#include "common/text.h"
#include "oci/store.h"
#include "oci/stream.h"

namespace kivrun {

namespace {

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    // A missing or unreadable folder gives no entries.
    if (!d) return out;
    while (struct dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
    return out;
}

bool isDir(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Lexical clean of a path, as the folder listing joins names.
std::string cleanPath(const std::string& p) {
    bool rooted = !p.empty() && p[0] == '/';
    std::vector<std::string> out;
    size_t i = 0;
    // i runs up to p.size() inclusive, so the last component is read. Traces: "a/./b/../c" gives
    // "a/c", "../x/.." gives "..", "/.." gives "/" (a rooted path never keeps ".."), and "" gives
    // ".".
    while (i <= p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string::npos) j = p.size();
        std::string c = p.substr(i, j - i);
        if (c.empty() || c == ".") {
        } else if (c == "..") {
            if (!out.empty() && out.back() != "..") out.pop_back();
            else if (!rooted) out.push_back("..");
        } else {
            out.push_back(c);
        }
        i = j + 1;
    }
    std::string s = rooted ? "/" : "";
    for (size_t k = 0; k < out.size(); k++) s += (k ? "/" : "") + out[k];
    return s.empty() ? "." : s;
}

}  // namespace

std::string kivImage(const std::string& kiv) {
    auto t = kiv::readFile(kiv + "/image.id");
    return t ? std::string(kiv::trimSpace(*t)) : "";
}

// Characters 7 to 30 of the digest string; the name depends on the exact spelling of the path.
std::string kivRefName(const std::string& kiv) { return kiv::oci::sha256Digest(kiv).substr(7, 24); }

kiv::Result<> recordImageUse(const std::string& store, const std::string& kiv, const std::string& id) {
    std::string old = kivImage(kiv);
    // Only a plain id is joined into the path that gets unlinked. A failed unlink is ignored.
    if (!old.empty() && old != id && plainID(old)) ::unlink((store + "/refs/" + old + "/" + kivRefName(kiv)).c_str());
    if (auto r = kiv::oci::mkdirAll(kiv, 0700); !r) return r;
    if (auto r = kiv::writeFile(kiv + "/image.id", id + "\n", 0644); !r) return r;
    std::string refs = store + "/refs/" + id;
    if (auto r = kiv::oci::mkdirAll(refs, 0700); !r) return r;
    return kiv::writeFile(refs + "/" + kivRefName(kiv), kiv + "\n", 0600);
}

std::vector<std::string> imageUsers(const std::string& store, const std::string& id,
                                    const std::vector<std::string>& folders) {
    std::set<std::string> users;
    std::string refs = store + "/refs/" + id;
    for (auto& name : entries(refs)) {
        std::string file = refs + "/" + name;
        auto text = kiv::readFile(file);
        if (!text) continue;
        std::string kiv(kiv::trimSpace(*text));
        // A record whose folder is gone, or whose image.id now names another image, is unlinked. A
        // record file that cannot be read is left in place.
        if (!kiv.empty() && isDir(kiv) && kivImage(kiv) == id) users.insert(kiv);
        else ::unlink(file.c_str());
    }
    for (auto& folder : folders) {
        // An empty folder argument is skipped.
        if (folder.empty()) continue;
        for (auto& name : entries(folder)) {
            // Cleaned, so the same folder spelled with a trailing slash or "." yields one path in
            // the set.
            std::string kiv = cleanPath(folder + "/" + name);
            if (kivImage(kiv) == id) users.insert(kiv);
        }
    }
    // The std::set makes the list sorted and free of duplicates.
    return {users.begin(), users.end()};
}

}  // namespace kivrun
