// The egress proxy: CONNECT tunnels to port 443 and plain HTTP on port 80 of allowed hosts only.
#pragma once

#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>

#include "common/fs.h"

namespace kivd {

// Serves the proxy on the listener (made inside the command network) from a task of its own.
void startProxy(kiv::Fd listener);

// Serves one client connection of the proxy until it ends; the descriptor is closed.
void proxyConn(kiv::Fd client);

// Removes the hop-by-hop headers, also those that "Connection" names.
void dropHop(boost::beast::http::fields& h);

// The 403 answer's body for a refused host.
std::string blockedBody(std::string_view host);

// The URL with the password of its user part, if any, written as "xxxxx".
std::string maskPassword(std::string_view url);

// The parts of an absolute-form request target "scheme://[user@]host[:port]/path?query".
struct AbsoluteUrl {
    std::string scheme;  // lower case
    std::string host;    // brackets removed, %XX decoded
    std::string rawHost; // as written
    std::string port;    // empty when not written
    std::string target;  // origin form: path (or "/") and "?query"
};
// False for a target that is not in absolute form or whose authority does not parse.
bool parseAbsoluteUrl(std::string_view s, AbsoluteUrl& out);

}  // namespace kivd
