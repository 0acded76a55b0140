// Fixtures shared by the oci tests: temp folders, shell commands, tars built with python3's tarfile,
// tree listings, a plain test user and running code as that user.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <dirent.h>
#include <gtest/gtest.h>

#include "common/tree.h"
#include "common/fs.h"
#include "oci/layer.h"
#include "oci/stream.h"

namespace kiv::oci::testfix {

inline std::string shellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

struct RunResult {
    int status = -1;
    std::string out;
};

// Runs a shell command, standard error merged into the output.
inline RunResult sh(const std::string& cmd) {
    RunResult r;
    FILE* p = ::popen(("( " + cmd + " ) 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

// A world-readable temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        char t[] = "/tmp/kivoci-XXXXXX";
        path_ = ::mkdtemp(t);
        ::chmod(path_.c_str(), 0755);
    }
    ~TempDir() { (void)removeTree(path_); }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& s) const { return path_ + "/" + s; }
private:
    std::string path_;
};

// Builds a tar with python3's tarfile; the body calls f(), d(), l(), h(), fifo(), dev(), raw().
// gz: 0 plain, 1 gzip, 2 two concatenated gzip members.
inline void pyTar(const std::string& out, const std::string& body, int gz = 0) {
    std::string prog = R"PY(
import tarfile, io, sys, gzip
out = sys.argv[1]
buf = io.BytesIO()
t = tarfile.open(fileobj=buf, mode='w', format=tarfile.PAX_FORMAT)
def add(ti, data=b''):
    ti.size = len(data) if ti.type in (tarfile.REGTYPE, tarfile.AREGTYPE) else 0
    ti.mtime = 1700000000
    t.addfile(ti, io.BytesIO(data) if ti.size else None)
def f(name, data=b'', mode=0o644, uid=0, gid=0):
    ti = tarfile.TarInfo(name); ti.mode = mode; ti.uid = uid; ti.gid = gid; add(ti, data)
def d(name, mode=0o755, uid=0, gid=0):
    ti = tarfile.TarInfo(name); ti.type = tarfile.DIRTYPE; ti.mode = mode; ti.uid = uid; ti.gid = gid; add(ti)
def l(name, target):
    ti = tarfile.TarInfo(name); ti.type = tarfile.SYMTYPE; ti.linkname = target; ti.mode = 0o777; add(ti)
def h(name, target):
    ti = tarfile.TarInfo(name); ti.type = tarfile.LNKTYPE; ti.linkname = target; add(ti)
def fifo(name, mode=0o644):
    ti = tarfile.TarInfo(name); ti.type = tarfile.FIFOTYPE; ti.mode = mode; add(ti)
def dev(name, major, minor, block=False):
    ti = tarfile.TarInfo(name); ti.type = tarfile.BLKTYPE if block else tarfile.CHRTYPE
    ti.devmajor = major; ti.devminor = minor; ti.mode = 0o600; add(ti)
def typ(name, flag, data=b''):
    ti = tarfile.TarInfo(name); ti.type = flag; ti.mode = 0o644; add(ti, data)
)PY" + body + R"PY(
t.close()
data = buf.getvalue()
if GZ == 1:
    data = gzip.compress(data)
elif GZ == 2:
    data = gzip.compress(data[:700]) + gzip.compress(data[700:])
open(out, 'wb').write(data)
)PY";
    std::string script = out + ".py";
    ASSERT_TRUE(writeFileAtomic(script, "GZ = " + std::to_string(gz) + "\n" + prog, 0644));
    auto r = sh("python3 " + shellQuote(script) + " " + shellQuote(out));
    ::unlink(script.c_str());
    ASSERT_EQ(r.status, 0) << r.out;
}

// One line per entry below root: path, type, permission bits, size, content hash, link text, and
// owners when withOwners.
inline std::string listing(const std::string& root, bool withOwners) {
    auto r = sh("cd " + shellQuote(root) + " && find . -mindepth 1 -printf '%P\\t%y\\t%#m\\t" +
                (withOwners ? std::string("%U:%G") : std::string("-")) + "\\t%s\\t%l\\n' | LC_ALL=C sort");
    std::string out;
    // Content hashes of regular files, in the same order.
    auto hashes = sh("cd " + shellQuote(root) + " && find . -mindepth 1 -type f -print0 | LC_ALL=C sort -z | "
                     "xargs -0 -r sha256sum");
    // Directory sizes depend on the file system's history, not on the layers.
    std::string line;
    for (char c : r.out) {
        if (c != '\n') {
            line += c;
            continue;
        }
        std::vector<std::string> f;
        size_t i = 0;
        while (true) {
            size_t j = line.find('\t', i);
            f.push_back(line.substr(i, j == std::string::npos ? std::string::npos : j - i));
            if (j == std::string::npos) break;
            i = j + 1;
        }
        if (f.size() >= 5 && f[1] == "d") f[4] = "-";
        for (size_t k = 0; k < f.size(); k++) out += (k ? "\t" : "") + f[k];
        out += "\n";
        line.clear();
    }
    return out + hashes.out;
}

// A plain user, made once for the test program and removed at its end.
struct PlainUser {
    std::string name = "kivtest-layers";
    uid_t uid = 0;
    gid_t gid = 0;
    bool ok = false;
    PlainUser() {
        // Test programs run side by side; useradd fails on its lock file meanwhile, so try again.
        for (int i = 0; i < 100 && !ok; i++) {
            if (auto* pw = ::getpwnam(name.c_str())) {
                uid = pw->pw_uid;
                gid = pw->pw_gid;
                ok = true;
            } else if (sh("useradd -r -M -s /bin/sh " + name).status != 0) {
                ::usleep(100000);
            }
        }
    }
};

// Runs fn in a child process with the user's ids; the child's exit status is fn's result.
inline int asUser(uid_t uid, gid_t gid, const std::function<int()>& fn) {
    ::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
            ::_exit(99);
        ::_exit(fn());
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Applies the layer files in order onto root (made when missing) and finishes.
inline Result<> unpackFiles(const std::string& root, const std::vector<std::string>& layers, bool chown) {
    ::mkdir(root.c_str(), 0755);
    Unpacker u;
    u.Root = root;
    u.Chown = chown;
    for (auto& l : layers) {
        auto f = FileReader::open(l);
        if (!f) return std::unexpected(f.error());
        if (auto r = u.Apply(**f); !r) return r;
    }
    u.Finish();
    return {};
}

}  // namespace kiv::oci::testfix
