// Proxy choice from the environment: HTTPS_PROXY, HTTP_PROXY and NO_PROXY (or their lower-case
// forms); loopback hosts always go direct.
#pragma once

#include <optional>
#include <string>

#include "http/url.h"

namespace kiv::http {

struct ProxyConfig {
    std::string httpProxy, httpsProxy, noProxy;
    static ProxyConfig fromEnvironment();
    // The proxy for a request URL, or nullopt to go direct; loopback is never proxied.
    std::optional<Url> proxyFor(const Url& u) const;
};

// The Proxy-Authorization value for credentials written in the proxy's URL, or "".
std::string proxyAuthorization(const Url& proxy);

}  // namespace kiv::http
