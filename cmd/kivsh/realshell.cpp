/*
 * Finds and execs the real shell for calls kivsh does not carry into a sandbox. self reads kivsh's
 * folder and device/inode from /proc/self/exe. realShell uses these to skip any candidate that is
 * kivsh again, whether reached by a link or as a copy in kivsh's own folder. native execs the
 * chosen shell and exits 127 if execve returns.
 */
#include "cmd/kivsh/realshell.h"

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include "cmd/kivsh/settings.h"
#include "common/error.h"
#include "common/fs.h"
#include "common/spawn.h"

extern char** environ;

namespace kivsh {

namespace {

struct Self {
    std::string dir;
    dev_t dev = 0;
    ino_t ino = 0;
    bool known = false;
};

// known stays false when stat fails, so isSelf then matches nothing; dir stays empty when readlink
// fails.
Self self() {
    Self s;
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) {
        std::string exe(buf, size_t(n));
        size_t slash = exe.rfind('/');
        // A binary at /kivsh has its slash at index 0, so its folder is /.
        s.dir = cleanPath(slash == 0 ? "/" : exe.substr(0, slash));
    }
    struct stat st;
    if (stat("/proc/self/exe", &st) == 0) {
        s.dev = st.st_dev;
        s.ino = st.st_ino;
        s.known = true;
    }
    return s;
}

// A link or copy of kivsh under another name would send the call back here in a loop.
bool isSelf(const Self& s, const struct stat& st) { return s.known && st.st_dev == s.dev && st.st_ino == s.ino; }

}  // namespace

std::string realShell() {
    Self me = self();
    std::string set = envValue("TARVIK_KIV_REAL_SHELL");
    if (!set.empty()) {
        struct stat st;
        // An explicit shell is kept unless it is kivsh itself. A path that cannot be stat'ed is
        // still returned, so that execve reports the error.
        if (stat(set.c_str(), &st) != 0 || !isSelf(me, st)) return set;
    }
    auto dirs = kiv::pathEntries(envValue("PATH"));
    for (const char* name : {"bash", "sh"}) {
        for (const std::string& dir : dirs) {
            // Skipping kivsh's own folder rules out a copy under another name, which has a
            // different inode.
            if (dir.empty() || cleanPath(dir) == me.dir) continue;
            std::string cand = dir + "/" + name;
            struct stat st;
            if (stat(cand.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || isSelf(me, st)) continue;
            return cand;
        }
    }
    return "/bin/sh";
}

void native(const std::vector<std::string>& args) {
    std::string shell = realShell();
    std::vector<std::string> words{shell};
    words.insert(words.end(), args.begin(), args.end());
    auto argv = kiv::cStrings(words);
    execve(shell.c_str(), argv.data(), environ);
    std::string msg = "tarvik: could not run " + shell + ": " + kiv::errnoText(errno) + "\n";
    (void)kiv::writeAll(2, msg);
    _exit(127);
}

}  // namespace kivsh
