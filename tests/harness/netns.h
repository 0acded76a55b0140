// Sockets inside another network namespace (a sandbox's, or the command network of one of its
// processes), made from a short-lived thread that enters it; the sockets keep working from any thread.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>

#include "common/error.h"
#include "common/fs.h"

namespace kivtest {

// Runs fn on a new thread inside the network namespace of process pid.
kiv::Result<> inNetworkOf(pid_t pid, const std::function<void()>& fn);

// A listening TCP socket on addr ("127.0.0.1", "0.0.0.0", "::", ...) and port (0 picks one).
kiv::Result<kiv::Fd> listenOn(const std::string& addr, int port);

// A TCP connection to addr:port.
kiv::Result<kiv::Fd> dialTo(const std::string& addr, int port);

// The bound port of a socket.
int portOf(int fd);

// Reads until the end of the stream (or an error, or limit bytes); a receive time-out of 10 s per read.
std::string readAll(int fd, size_t limit = 64 << 20);

// Reads up to and including the first "\r\n\r\n" (a head of HTTP), byte by byte.
std::string readHead(int fd);

// Writes every byte, MSG_NOSIGNAL.
bool sendText(int fd, std::string_view s);

}  // namespace kivtest
