/*
 * Sets up the sandbox user "tarvik" for a non-root uid. It runs groupadd and useradd when they are
 * found, then ensureLine and appendShadow make sure /etc/group, /etc/passwd and /etc/shadow carry
 * the entry either way. Each of these reads the whole file and appends only when no matching entry
 * is there, so a repeated boot with the same ids adds nothing twice.
 */
#include "cmd/kivd/user.h"

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cmd/kivd/exec.h"
#include "cmd/kivd/handback.h"
#include "common/fs.h"
#include "common/spawn.h"

extern char** environ;

namespace kivd {

namespace {

// Tries mkdir on each ancestor and then on the path itself, ignoring failures such as folders that
// already exist: for "/a/b" it tries "/a", then "/a/b".
void mkdirAll(const std::string& path, mode_t mode) {
    for (size_t i = 1; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), mode);
}

// Appends to an existing file only; a newline first when the file does not end with one.
void appendShadow(const std::string& line) {
    auto data = kiv::readFile("/etc/shadow");
    if (!data) return;
    std::string_view rest = *data;
    // Any line starting with "tarvik:" counts as the entry, whatever its other fields hold.
    while (!rest.empty()) {
        if (rest.starts_with("tarvik:")) return;
        auto nl = rest.find('\n');
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    // O_NOFOLLOW makes the open fail when /etc/shadow is a symbolic link, and then nothing is
    // written.
    kiv::Fd fd(::open("/etc/shadow", O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return;
    std::string out;
    if (!data->empty() && data->back() != '\n') out = "\n";
    out += line;
    (void)kiv::writeAll(fd.get(), out);
}

}  // namespace

int runQuiet(const std::string& path, const std::vector<std::string>& args) {
    kiv::SpawnOptions o;
    o.program = path;
    o.argv.push_back(path);
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    for (int fd = 0; fd < 3; ++fd) o.fds.push_back(kiv::SpawnFd::null(fd));
    auto pid = kiv::spawn(o);
    if (!pid) return -1;
    int status = 0;
    // Retried on EINTR so that a signal does not end the wait before the child is reaped.
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {}
    return status;
}

void ensureLine(const std::string& path, const std::string& id, const std::string& line) {
    auto data = kiv::readFile(path);
    std::string old = data ? *data : std::string();
    std::string_view rest = old;
    for (;;) {
        auto nl = rest.find('\n');
        std::string_view l = rest.substr(0, nl);
        // Fields 0, 1, 2: an entry whose numeric id is already there, whatever its name.
        auto c1 = l.find(':');
        auto c2 = c1 == std::string_view::npos ? c1 : l.find(':', c1 + 1);
        if (c2 != std::string_view::npos) {
            auto c3 = l.find(':', c2 + 1);
            std::string_view third = l.substr(c2 + 1, c3 == std::string_view::npos ? c3 : c3 - c2 - 1);
            // The third field is wrapped in colons to compare with id, so for ":1000:" the line
            // "staff:x:1000:" matches but "x:1000:0:" does not.
            if (":" + std::string(third) + ":" == id) return;
        }
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    // A missing file is created with mode 0644, holding just the line.
    kiv::Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!fd) return;
    std::string out;
    if (!old.empty() && old.back() != '\n') out = "\n";
    out += line;
    (void)kiv::writeAll(fd.get(), out);
}

void prepareUser(bool firstBoot, const Config& cfg) {
    mkdirAll(cfg.home, 0755);
    if (cfg.uid == 0) return;
    std::string uid = std::to_string(cfg.uid), gid = std::to_string(cfg.gid);
    // groupadd runs only when useradd exists too; -o lets both reuse an id that another entry
    // already has.
    if (auto useradd = lookPath("useradd", ownPath())) {
        if (auto groupadd = lookPath("groupadd", ownPath()))
            runQuiet(*groupadd, {"-o", "-g", gid, "tarvik"});
        runQuiet(*useradd, {"-o", "-u", uid, "-g", gid, "-M", "-d", cfg.home, "-s", "/bin/bash", "tarvik"});
    }
    // These cover systems without the tools, or where the tools failed; after a successful useradd
    // the id is found and nothing is appended.
    ensureLine("/etc/group", ":" + gid + ":", "tarvik:x:" + gid + ":\n");
    ensureLine("/etc/passwd", ":" + uid + ":", "tarvik:x:" + uid + ":" + gid + ":tarvik:" + cfg.home + ":/bin/bash\n");
    appendShadow("tarvik:*:20000:0:99999:7:::\n");
    // Ownership inside the home folder is changed only on first boot.
    if (firstBoot) chownTree(cfg.home, uid_t(cfg.uid), gid_t(cfg.gid), false);
    struct stat st;
    if (::stat("/etc/sudoers.d", &st) == 0)
        (void)kiv::writeFileAtomic("/etc/sudoers.d/tarvik",
                                   "tarvik ALL=(ALL) NOPASSWD:ALL\n"
                                   "Defaults:tarvik !secure_path\n"
                                   "Defaults:tarvik !requiretty\n"
                                   "Defaults:tarvik env_keep += \"PATH PYTHONPATH NODE_OPTIONS HOME TARVIK_*\"\n",
                                   0440);
}

}  // namespace kivd
