// The signals a remote command relays to kivd instead of ending kivsh.
#pragma once

#include <functional>
#include <string>

namespace kivsh {

// Blocks SIGTERM, SIGINT, SIGHUP and SIGQUIT in the calling thread, so that every thread started
// after it inherits the mask, then takes them on one thread and hands each to send as "INT", "HUP",
// "QUIT" or "TERM". The thread is started once and never joined; a later call only changes send.
void relaySignals(std::function<void(const std::string&)> send);

}  // namespace kivsh
