/*
 * Chooses an HTTP proxy for a request URL from environment settings, skipping loopback hosts and
 * hosts matched by the NO_PROXY list, and builds the Basic Proxy-Authorization value from
 * credentials in the proxy URL. fromEnvironment snapshots the variables once; proxyFor and
 * noProxyMatch then work only on that copy.
 */
#include "http/proxy.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "http/ascii.h"
#include "http/basic_auth.h"

namespace kiv::http {

namespace asio = boost::asio;

namespace {

std::string envAny(const char* upper, const char* lowerName) {
    // The upper-case name wins, and a variable set to an empty string counts as unset.
    if (const char* v = std::getenv(upper); v && *v) return v;
    if (const char* v = std::getenv(lowerName); v && *v) return v;
    return "";
}

// NO_PROXY: "*", or entries of host names, domain suffixes (".example.com" or "example.com"
// matching subdomains too), IP addresses and CIDR ranges, each with an optional port.
bool noProxyMatch(std::string_view noProxy, const Url& u) {
    // The host is lowercased and parsed once as an IP address, so each entry is compared by
    // address when the host is an IP and by name otherwise; the port falls back to 80 or 443 by
    // scheme.
    std::string host = asciiLower(u.host);
    std::string port = u.portOrDefault();
    boost::system::error_code ec;
    auto hostIP = asio::ip::make_address(host, ec);
    bool isIP = !ec;
    std::string_view list = noProxy;
    while (!list.empty()) {
        auto comma = list.find(',');
        std::string entry = asciiLower(std::string(list.substr(0, comma)));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        while (!entry.empty() && std::isspace(static_cast<unsigned char>(entry.front()))) entry.erase(0, 1);
        while (!entry.empty() && std::isspace(static_cast<unsigned char>(entry.back()))) entry.pop_back();
        if (entry.empty()) continue;
        if (entry == "*") return true;
        if (auto slash = entry.find('/'); slash != std::string::npos) {
            if (!isIP) continue;
            auto net = asio::ip::make_address(entry.substr(0, slash), ec);
            if (ec) continue;
            int bits = std::atoi(entry.c_str() + slash + 1);
            auto bytesOf = [](const asio::ip::address& a) {
                std::vector<unsigned char> b;
                if (a.is_v4()) { auto x = a.to_v4().to_bytes(); b.assign(x.begin(), x.end()); }
                else { auto x = a.to_v6().to_bytes(); b.assign(x.begin(), x.end()); }
                return b;
            };
            auto hb = bytesOf(hostIP), nb = bytesOf(net);
            if (hb.size() != nb.size() || bits < 0 || bits > static_cast<int>(hb.size() * 8)) continue;
            bool match = true;
            // Bits are compared from the most significant bit of each byte, i / 8 picking the byte
            // and 7 - i % 8 the bit within it.
            for (int i = 0; i < bits && match; i++)
                match = ((hb[i / 8] >> (7 - i % 8)) & 1) == ((nb[i / 8] >> (7 - i % 8)) & 1);
            if (match) return true;
            continue;
        }
        std::string ehost = entry, eport;
        // A port is split off only from a bracketed entry or one with exactly one colon, so a bare
        // IPv6 address such as ::1 is read whole as a host.
        if (entry.starts_with('[')) {
            auto close = entry.find(']');
            if (close == std::string::npos) continue;
            ehost = entry.substr(1, close - 1);
            if (close + 1 < entry.size() && entry[close + 1] == ':') eport = entry.substr(close + 2);
        } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
            auto c = entry.find(':');
            ehost = entry.substr(0, c);
            eport = entry.substr(c + 1);
        }
        if (!eport.empty() && eport != port) continue;
        // An IP host matches only an entry that parses to the same address, never a name.
        if (isIP) {
            auto e = asio::ip::make_address(ehost, ec);
            if (!ec && e == hostIP) return true;
            continue;
        }
        // "*.example.com" becomes ".example.com". A leading dot matches any subdomain and the bare
        // domain; without one a match needs the same name or a dot before the suffix, so
        // example.com matches a.example.com but not notexample.com.
        if (ehost.starts_with("*.")) ehost = ehost.substr(1);
        if (ehost.starts_with('.')) {
            if (host.ends_with(ehost) || host == ehost.substr(1)) return true;
        } else if (host == ehost || (host.size() > ehost.size() && host.ends_with("." + ehost))) {
            return true;
        }
    }
    return false;
}

}  // namespace

ProxyConfig ProxyConfig::fromEnvironment() {
    return ProxyConfig{envAny("HTTP_PROXY", "http_proxy"), envAny("HTTPS_PROXY", "https_proxy"),
                       envAny("NO_PROXY", "no_proxy")};
}

std::optional<Url> ProxyConfig::proxyFor(const Url& u) const {
    // Loopback is tested before any setting is read, so no proxy or NO_PROXY value can route it
    // through a proxy.
    if (isLoopbackHost(u.host)) return std::nullopt;
    // Any scheme other than https uses the HTTP proxy setting.
    const std::string& p = u.scheme == "https" ? httpsProxy : httpProxy;
    if (p.empty() || noProxyMatch(noProxy, u)) return std::nullopt;
    auto parsed = parseUrl(p);
    if (!parsed) parsed = parseUrl("http://" + p);  // a bare "host:port"
    if (!parsed || parsed->host.empty()) return std::nullopt;
    return *parsed;
}

std::string proxyAuthorization(const Url& proxy) {
    if (!proxy.hasUserinfo) return "";
    // Split at the first colon, so a password may contain colons; without one the password is
    // empty, and "+" is kept as written.
    auto colon = proxy.userinfo.find(':');
    std::string user = unescape(proxy.userinfo.substr(0, colon), false);
    std::string pass = colon == std::string::npos ? "" : unescape(proxy.userinfo.substr(colon + 1), false);
    return basicAuthorization(user, pass);
}

}  // namespace kiv::http
