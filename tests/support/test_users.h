// Plain users for tests that run things without root. Each test program makes its own accounts
// (named "<base>-<pid>") and removes them, with their group, subordinate id lines and home, when the
// last copy of the TestUser goes; a watcher process removes what a killed test program left.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <memory>
#include <mutex>
#include <pwd.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/fs.h"
#include "common/spawn.h"

namespace kivtest {

class TestUser {
public:
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
    bool ok = false;

private:
    friend TestUser ensureUser(const std::string& base, bool subIDs);
    std::shared_ptr<const void> account_;
};

namespace detail {

// Runs a program quietly and waits for it; its exit status, or -1.
inline int runQuiet(const std::vector<std::string>& argv, int keepFd = -1) {
    kiv::SpawnActions fa;
    posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(fa.get(), 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(fa.get(), 1, 2);
    if (keepFd >= 0) posix_spawn_file_actions_adddup2(fa.get(), keepFd, 3);
    kiv::SpawnAttr attr(keepFd >= 0 ? POSIX_SPAWN_SETSID : 0);
    auto args = kiv::cStrings(argv);
    pid_t pid;
    if (posix_spawn(&pid, args[0], fa.get(), attr.get(), args.data(), environ) != 0) return -1;
    int st = 0;
    while (waitpid(pid, &st, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

inline bool lookUp(const std::string& name, TestUser* u) {
    struct passwd pw, *found = nullptr;
    std::vector<char> buf(16384);
    if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
    if (u) {
        u->uid = pw.pw_uid;
        u->gid = pw.pw_gid;
        u->home = pw.pw_dir;
    }
    return true;
}

// useradd and userdel fail while another test program holds the user database's lock: try again.
inline void removeAccount(const std::string& name) {
    for (int i = 0; i < 100 && lookUp(name, nullptr); i++)
        if (runQuiet({"/usr/sbin/userdel", "-r", "-f", name}) != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// A process outside this program's tree (so a test runner killing the tree spares it) that waits
// for this program to end, however it ends, and then removes every account it was told of.
// Accounts already removed are skipped.
inline constexpr const char* kWatcher = R"SH(
trap '' HUP INT
watch() {
  names=$(cat)
  for n in $names; do
    i=0
    while [ $i -lt 100 ] && getent passwd "$n" >/dev/null; do
      /usr/sbin/userdel -r -f "$n" || sleep 0.1
      i=$((i + 1))
    done
  done
}
watch <&3 >/dev/null 2>&1 &
)SH";

// This process's end of the watcher's socket; a forked child starts a watcher of its own. Called
// with the registry locked.
inline int watcherSocket() {
    static pid_t owner = 0;
    static int fd = -1;
    if (owner == getpid()) return fd;
    if (fd >= 0) close(fd);
    fd = -1;
    owner = getpid();
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    kiv::Fd ours(sv[0]), theirs(sv[1]);
    if (runQuiet({"/bin/sh", "-c", kWatcher}, theirs.get()) == 0) fd = ours.release();
    return fd;
}

struct Account {
    std::string name;
    pid_t owner;  // a forked child's copies leave the account to the process that made it
    ~Account();
};

inline std::mutex& registryLock() {
    static auto* m = new std::mutex;
    return *m;
}

inline std::map<std::string, std::weak_ptr<Account>>& registry() {
    static auto* r = new std::map<std::string, std::weak_ptr<Account>>;
    return *r;
}

inline Account::~Account() {
    if (owner != getpid()) return;
    std::lock_guard lock(registryLock());
    removeAccount(name);
}

inline bool validBase(const std::string& base) {
    if (base.empty() || base.size() > 20 || !(base[0] >= 'a' && base[0] <= 'z')) return false;
    for (char c : base)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

}  // namespace detail

// The account for base in this test program, made when no live TestUser holds it. subIDs: a
// subordinate id range (`useradd -m`), or none (`useradd -r -m`). ok is false when it could not be made.
inline TestUser ensureUser(const std::string& base, bool subIDs) {
    TestUser u;
    using namespace detail;
    if (!validBase(base)) return u;
    std::lock_guard lock(registryLock());
    std::shared_ptr<Account> acc = registry()[base].lock();
    if (!acc || acc->owner != getpid()) {
        std::string name = base + "-" + std::to_string(getpid());
        int w = watcherSocket();
        std::string line = name + "\n";
        // Told before the account exists, so that no way of ending leaves it behind.
        if (w < 0 || send(w, line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size())) return u;
        removeAccount(name);  // left by an earlier program of the same pid whose watcher was killed
        std::vector<std::string> argv = {"/usr/sbin/useradd", subIDs ? "-m" : "-r", "-s", "/bin/sh"};
        if (!subIDs) argv.push_back("-m");
        argv.push_back(name);
        for (int i = 0; i < 100 && !lookUp(name, nullptr); i++)
            if (runQuiet(argv) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        acc = std::shared_ptr<Account>(new Account{name, getpid()});
        registry()[base] = acc;
    }
    u.name = acc->name;
    u.ok = lookUp(u.name, &u);
    u.account_ = acc;
    return u;
}

// In a forked child: become the user for good (groups, gid, uid, USER, HOME).
inline bool becomeUser(const TestUser& u) {
    if (setgroups(0, nullptr) != 0 || setgid(u.gid) != 0 || setuid(u.uid) != 0) return false;
    setenv("USER", u.name.c_str(), 1);
    setenv("HOME", u.home.c_str(), 1);
    return chdir("/") == 0;
}

}  // namespace kivtest
