// kivsh's configuration: the TARVIK_KIV_* environment and the forwarded variables.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kivsh {

// The value of an environment variable, empty when unset.
std::string envValue(const char* name);

// TARVIK_KIV_KEY with white space trimmed.
std::string sandboxKey();

// The folder that holds the records: TARVIK_KIV_HOME, else <home>/.tarvik/kiv. The home folder comes
// from HOME, else from the password database; a relative or unknown one is an error, since records
// read relative to the working folder could be planted there.
kiv::Result<std::string> kivHome();

// A millisecond setting; unset, negative or unreadable values give the default.
std::chrono::milliseconds millisSetting(const char* name, std::chrono::milliseconds def);

// TARVIK_KIV_WAIT_MS, 180 s by default.
std::chrono::milliseconds readyWait();

// The names always forwarded to a remote command when they are set.
extern const std::vector<std::string_view> kForwardNames;

// Items of a comma-separated list, trimmed, empty ones skipped.
std::vector<std::string> splitList(std::string_view list);

// The variables of environ (NAME=value entries) that go with a remote command: kForwardNames and
// the TARVIK_KIV_PASS_ENV list. A later entry of a name replaces an earlier one.
std::map<std::string, std::string> forwardEnv(const std::vector<std::string>& environ);

// The process environment as a list.
std::vector<std::string> processEnviron();

}  // namespace kivsh
