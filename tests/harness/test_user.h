// Plain users for tests that run things without root. Each test program makes its own accounts
// (named "<base>-<pid>") and removes them, with their group, subordinate id lines and home, when the
// last copy of the TestUser goes; a watcher process removes what a killed test program left.
#pragma once

#include <memory>
#include <string>
#include <sys/types.h>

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

// The account for base in this test program, made when no live TestUser holds it. subIDs: a
// subordinate id range (`useradd -m`), or none (`useradd -r -m`). ok is false when it could not be made.
TestUser ensureUser(const std::string& base, bool subIDs);

// In a forked child: become the user for good (groups, gid, uid, USER, HOME).
bool becomeUser(const TestUser& u);

}  // namespace kivtest
