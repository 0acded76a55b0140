// Restart requests: when kivd can't be dialled, kivsh asks the host application to start the
// sandbox again through <kiv home>/kives/<key>.revive and waits for a fresh record.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "cmd/kivsh/record.h"

namespace kivsh {

// The text that ends the messages of failures the user has to act on.
extern const char* const kRestartHint;

// A failure of a remote attempt; dial marks a failure to open the connection.
struct RemoteError {
    std::string msg;
    bool dial = false;
};

// <kiv home>/kives/<key>.revive.
std::string reviveFile(const std::string& key);

// TARVIK_KIV_REVIVE_WAIT_MS, 60 s by default.
std::chrono::milliseconds reviveWait();

struct Revived {
    std::optional<Record> rec;  // the new record, or none with a message
    std::string message;
};

// Writes the restart request (unless another kivsh did within the wait) and waits for a ready record
// that describes a new instance.
Revived revive(const std::string& key, const Record& rec, const RemoteError& err);

// The message for a failure of the retry.
std::string retryFailed(const RemoteError& err);

}  // namespace kivsh
