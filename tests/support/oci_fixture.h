// Fixtures shared by the oci tests: temp folders, shell commands, tars built with python3's tarfile,
// tree listings, the plain test user and running code as that user.
#pragma once

#include <algorithm>
#include <cstdio>
#include <filesystem>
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
#include "tests/support/temp_dir.h"
#include "tests/support/test_users.h"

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

using kivtest::TempDir;

struct TarJob {
    std::string out;   // where the tar goes
    std::string body;  // python calling f(), d(), l(), h(), fifo(), dev(), typ()
    int gz = 0;        // 0 plain, 1 gzip, 2 two concatenated gzip members
};

// Builds tars with python3's tarfile, all in one run: starting python3 costs far more than a tar.
inline void pyTars(const std::vector<TarJob>& jobs) {
    std::string prog = R"PY(
import tarfile, io, sys, gzip
def begin():
    global t, buf
    buf = io.BytesIO()
    t = tarfile.open(fileobj=buf, mode='w', format=tarfile.PAX_FORMAT)
def end(out, gz):
    t.close()
    data = buf.getvalue()
    if gz == 1:
        data = gzip.compress(data)
    elif gz == 2:
        data = gzip.compress(data[:700]) + gzip.compress(data[700:])
    open(out, 'wb').write(data)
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
def dev(name, major, minor, block=False, mode=0o600):
    ti = tarfile.TarInfo(name); ti.type = tarfile.BLKTYPE if block else tarfile.CHRTYPE
    ti.devmajor = major; ti.devminor = minor; ti.mode = mode; add(ti)
def typ(name, flag, data=b''):
    ti = tarfile.TarInfo(name); ti.type = flag; ti.mode = 0o644; add(ti, data)
)PY";
    std::string args;
    for (size_t k = 0; k < jobs.size(); k++) {
        prog += "begin()\n" + jobs[k].body + "\nend(sys.argv[" + std::to_string(k + 1) + "], " +
                std::to_string(jobs[k].gz) + ")\n";
        args += " " + shellQuote(jobs[k].out);
    }
    if (jobs.empty()) return;
    std::string script = jobs[0].out + ".py";
    ASSERT_TRUE(writeFileAtomic(script, prog, 0644));
    auto r = sh("python3 " + shellQuote(script) + args);
    ::unlink(script.c_str());
    ASSERT_EQ(r.status, 0) << r.out;
}

inline void pyTar(const std::string& out, const std::string& body, int gz = 0) { pyTars({{out, body, gz}}); }

// One line per entry below root, in byte order of the paths: path, type, permission bits, owners
// when withOwners, size, link text, and the SHA-256 of a regular file's content. Folder sizes depend
// on the file system's history, not on the layers, so they are left out.
inline std::string listing(const std::string& root, bool withOwners) {
    namespace fs = std::filesystem;
    std::vector<std::string> lines;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::string p = it->path().string();
        std::string line = p.substr(root.size() + 1);
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0) {
            lines.push_back(line + "\tunreadable");
            continue;
        }
        char type = S_ISREG(st.st_mode)    ? 'f'
                    : S_ISDIR(st.st_mode)  ? 'd'
                    : S_ISLNK(st.st_mode)  ? 'l'
                    : S_ISFIFO(st.st_mode) ? 'p'
                    : S_ISCHR(st.st_mode)  ? 'c'
                    : S_ISBLK(st.st_mode)  ? 'b'
                                           : 's';
        char mode[16];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        line += std::string("\t") + type + "\t" + mode + "\t";
        line += withOwners ? std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) : "-";
        line += "\t" + (type == 'd' ? std::string("-") : std::to_string(st.st_size)) + "\t";
        if (type == 'l') {
            std::error_code lec;
            line += fs::read_symlink(p, lec).string();
        } else if (type == 'f') {
            auto data = readFile(p);
            line += data ? sha256Digest(*data) : "unreadable";
        }
        lines.push_back(line);
    }
    if (ec) lines.push_back("listing stopped: " + ec.message());
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (auto& l : lines) out += l + "\n";
    return out;
}

// The plain user of this test program, removed at its end.
inline const kivtest::TestUser& plainUser() {
    static const kivtest::TestUser u = kivtest::ensureUser("kivtest-layers", false);
    return u;
}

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
    u.root = root;
    u.chown = chown;
    for (auto& l : layers) {
        auto f = FileReader::open(l);
        if (!f) return std::unexpected(f.error());
        if (auto r = u.apply(**f); !r) return r;
    }
    u.finish();
    return {};
}

}  // namespace kiv::oci::testfix
