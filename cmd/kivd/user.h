#pragma once

#include <string>

#include "cmd/kivd/config.h"

namespace kivd {

// Makes the home folder and, for a non-root uid, the sandbox user "tarvik": useradd/groupadd when
// present, the passwd/group/shadow lines, the sudoers file; on first boot the home folder's owner.
void prepareUser(bool firstBoot, const Config& cfg);

// Appends line to the file unless a line's third field, wrapped in colons, equals id (":1000:").
void ensureLine(const std::string& path, const std::string& id, const std::string& line);

// Runs a program found on kivd's PATH with /dev/null as its standard streams and waits for it.
// Returns its wait status, or -1 when it could not be started.
int runQuiet(const std::string& path, const std::vector<std::string>& args);

}  // namespace kivd
