// The ports and connect ops: the TCP ports listening where commands run, and a tunnel to one of them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/kivd/conn.h"
#include "common/error.h"
#include "proto/listener.h"
#include "proto/request.h"

namespace kivd {

// One listener per port, sorted by port, kivd's own port left out; read through the command network
// when there is one.
std::vector<proto::Listener> listeners();

// The tables' listeners (IPv4 table first) reduced to one per port, the preferred address kept.
std::vector<proto::Listener> pickListeners(const std::vector<proto::Listener>& found, int ownPort);

// 0 unspecified, 1 loopback, 2 any other address, 3 not an address.
int addrRank(std::string_view addr);

// The listening sockets of one /proc/net/tcp or tcp6 table, in table order.
std::vector<proto::Listener> parseProcNet(std::string_view table);

// A table's hexadecimal address as its standard text ("0100007F" -> "127.0.0.1"); IPv4-mapped IPv6
// addresses in dotted form.
kiv::Result<std::string> procIP(std::string_view hex);

// "host:port" texts to dial for a port, in order, without duplicates.
std::vector<std::string> dialTargets(int port, const std::vector<proto::Listener>& ls);

// The connect op: {"ok":true}, then raw bytes both ways; or an error frame and exit 125.
void connectPort(Conn& c, Steady::time_point start, const proto::Request& req);

}  // namespace kivd
