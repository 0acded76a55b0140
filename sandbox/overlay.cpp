/*
 * Builds the option text for an overlay mount and mounts one, first through the kernel, then
 * through a fuse-overlayfs helper. mountOverlayMode records a note for each failed try and returns
 * "kernel" or "fuse" on the first success, or all the notes as one error.
 */
#include "sandbox/overlay.h"

#include <cerrno>
#include <sys/mount.h>
#include <sys/stat.h>
#include <vector>

#include "sandbox/process.h"
#include "common/text.h"

namespace kivrun {

namespace {

// Puts a backslash before each ',', ':' and '\', so "/w:y\z" becomes "/w\:y\\z" and the kernel
// reads it as one path.
std::string escape(const std::string& p) {
    std::string out;
    for (char c : p) {
        if (c == ',' || c == ':' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// Only paths that pass this are handed to the fuse helper, whose options are built without
// escaping.
bool plainPath(const std::string& p) { return p.find_first_of(",:\\") == std::string::npos; }

}  // namespace

std::string overlayOptions(const std::string& lower, const std::string& upper, const std::string& work) {
    return "lowerdir=" + escape(lower) + ",upperdir=" + escape(upper) + ",workdir=" + escape(work);
}

kiv::Result<std::string> mountOverlayMode(const std::string& lower, const std::string& upper,
                                          const std::string& work, const std::string& merged, bool noKernel,
                                          const std::string& fuse) {
    std::vector<std::string> notes;
    if (noKernel) {
        notes.push_back("kernel overlay skipped");
    } else {
        std::string opts = overlayOptions(lower, upper, work);
        // The options with "userxattr" are tried first, then the options alone; each failure adds
        // its errno text, so two kernel failures give two notes.
        for (const std::string& data : {opts + ",userxattr", opts}) {
            if (::mount("overlay", merged.c_str(), "overlay", 0, data.c_str()) == 0) return std::string("kernel");
            notes.push_back(kiv::errnoText(errno));
        }
    }
    if (!fuse.empty()) {
        struct stat st;
        // Without the fuse device the helper is never run.
        if (::stat("/dev/fuse", &st) != 0) {
            notes.push_back("no /dev/fuse");
        } else if (!plainPath(lower) || !plainPath(upper) || !plainPath(work)) {
            // fuse-overlayfs has no escape for these in its options.
            notes.push_back("fuse-overlayfs: the paths may not hold \",\", \":\" or \"\\\"");
        } else {
            // Standard error is captured too, so the helper's own message ends up in the note
            // below.
            RunResult r = runCapture({fuse, "-o", "lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work, merged},
                                     nullptr, true);
            if (r.ok()) return std::string("fuse");
            notes.push_back("fuse-overlayfs: " + r.text() + " " + std::string(kiv::trimSpace(r.output)));
        }
    }
    std::string msg = "overlay: ";
    // Notes are joined by "; ", e.g. "overlay: kernel overlay skipped; no /dev/fuse".
    for (size_t i = 0; i < notes.size(); ++i) msg += (i ? "; " : "") + notes[i];
    return kiv::fail(msg);
}

}  // namespace kivrun
