// URLs as the client reads and writes them: parsing, redirect targets, escapes, queries and the
// host rules that decide where credentials and proxies go.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kiv::http {

struct Url {
    std::string scheme;    // lower case
    std::string userinfo;  // raw "user:password", empty when absent
    bool hasUserinfo = false;
    std::string host;      // without brackets for IPv6 literals
    std::string port;      // empty when not written
    std::string path;      // escaped path, may be empty
    std::string query;     // without "?"
    bool hasQuery = false;
    std::string fragment;  // without "#"
    bool hasFragment = false;

    std::string hostPort() const;  // host (bracketed when IPv6) and ":port" when given
    std::string portOrDefault() const;
    std::string target() const;    // path (or "/") and "?query"
    std::string str() const;
};

Result<Url> parseUrl(std::string_view s);
// The target of a redirect: Location resolved against the request's URL.
Result<Url> resolveUrl(const Url& base, std::string_view ref);
std::string queryEscape(std::string_view s);
std::string pathEscape(std::string_view s);
// %XX escapes decoded (and "+" as a blank when plusSpace); bad escapes are kept as written.
std::string unescape(std::string_view s, bool plusSpace);
// Decodes "a=b&c=d" into keys with their values in order; bad escapes are kept as written.
std::map<std::string, std::vector<std::string>> parseQuery(std::string_view q);
// Keys in sorted order, as "k=v&k=v".
std::string encodeQuery(const std::map<std::string, std::vector<std::string>>& q);
bool isLoopbackHost(std::string_view host);
bool isIpLiteral(const std::string& host);
// Authorization follows a redirect only to the same host or a subdomain, never https -> http.
bool redirectKeepsAuthorization(const Url& from, const Url& to);

}  // namespace kiv::http
