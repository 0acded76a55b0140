// TCP helpers of kivd's network ops: dialling with a time limit and splicing one socket into another.
#pragma once

#include <chrono>
#include <string>

#include "common/error.h"
#include "common/fs.h"

namespace kivd {

// A TCP connection to "host:port" or "[v6]:port" within the time limit; names are looked up first.
// Errors read "dial tcp 127.0.0.1:80: connect: connection refused", "dial tcp: lookup x: no such host".
kiv::Result<kiv::Fd> dialTCP(const std::string& hostPort, std::chrono::milliseconds limit);

// Splits "host:port" at the last colon, brackets of an IPv6 literal removed. False when there is no colon.
bool splitHostPort(std::string_view hostPort, std::string& host, std::string& port);

// Copies from one socket to another with splice(2) through a pipe until the end of `from`'s stream.
// Fails on the first read or write error (a peer that reset, a shutdown from another thread).
kiv::Result<> spliceAll(int from, int to);

// Shuts a socket down for writing: the peer reads the end of the stream and can still send.
void closeWrite(int fd);

using kiv::sendAll;

}  // namespace kivd
