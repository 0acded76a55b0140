// Plain users for tests that run sandboxes without root, made on first use and kept for later runs.
#pragma once

#include <chrono>
#include <cstdlib>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/types.h>
#include <thread>
#include <unistd.h>

namespace kivrun::testing {

struct TestUser {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
    bool ok = false;
};

// `useradd -m` gives the user a subordinate id range, `useradd -r -m` none. Tests of several programs
// may add users at once; useradd then fails on its lock, so it is tried again.
inline TestUser ensureUser(const std::string& name, bool subIDs) {
    TestUser u;
    u.name = name;
    for (int i = 0; i < 100; ++i) {
        if (struct passwd* pw = ::getpwnam(name.c_str())) {
            u.uid = pw->pw_uid;
            u.gid = pw->pw_gid;
            u.home = pw->pw_dir;
            u.ok = true;
            return u;
        }
        std::string cmd = std::string("useradd ") + (subIDs ? "-m " : "-r -m ") + name + " >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return u;
}

// In a forked child: become the user for good (groups, gid, uid, USER, HOME).
inline bool becomeUser(const TestUser& u) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(u.gid) != 0 || ::setuid(u.uid) != 0) return false;
    ::setenv("USER", u.name.c_str(), 1);
    ::setenv("HOME", u.home.c_str(), 1);
    return ::chdir("/") == 0;
}

}  // namespace kivrun::testing
