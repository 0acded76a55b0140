// The HTTP/1.1 transport of the registry client: GET over plain TCP or verified TLS, proxies from
// the environment, redirects, a response-header time-out and kept-alive connections.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "oci/stream.h"

namespace kiv::oci {

// Bounds network work: an optional deadline and a cancel flag shared by its copies.
class Context {
public:
    using Clock = std::chrono::steady_clock;
    static Context background() { return Context(); }
    static Context withTimeout(Clock::duration d) { Context c; c.deadline_ = Clock::now() + d; return c; }
    void cancel() const { cancelled_->store(true); }
    bool done() const { return cancelled_->load() || (deadline_ && Clock::now() >= *deadline_); }
    // "context canceled" or "context deadline exceeded"; only meaningful once done() is true.
    Error err() const;
    std::optional<Clock::time_point> deadline() const { return deadline_; }
private:
    std::optional<Clock::time_point> deadline_;
    std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
};

// A Reader that must be closed; close may report a final error.
class ReadCloser : public Reader {
public:
    virtual Result<> close() = 0;
};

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
// Decodes "a=b&c=d" into keys with their values in order; bad escapes are kept as written.
std::map<std::string, std::vector<std::string>> parseQuery(std::string_view q);
// Keys in sorted order, as "k=v&k=v".
std::string encodeQuery(const std::map<std::string, std::vector<std::string>>& q);
bool isLoopbackHost(std::string_view host);
std::string base64Encode(std::string_view s);
// Authorization follows a redirect only to the same host or a subdomain, never https -> http.
bool redirectKeepsAuthorization(const Url& from, const Url& to);

struct Header {
    std::string name, value;
};

struct HttpRequest {
    std::string url;
    std::vector<Header> headers;  // Authorization among them only goes to the same host or a subdomain
};

struct HttpResponse {
    int status = 0;
    std::string reason;
    std::vector<Header> headers;
    std::unique_ptr<ReadCloser> body;
    std::string url;  // the URL that answered, after redirects

    // The first value of a header (case-insensitive name), or "".
    std::string header(std::string_view name) const;
};

struct ProxyConfig {
    std::string httpProxy, httpsProxy, noProxy;
    static ProxyConfig fromEnvironment();
    // The proxy for a request URL, or nullopt to go direct; loopback is never proxied.
    std::optional<Url> proxyFor(const Url& u) const;
};

class HttpClient {
public:
    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    std::chrono::milliseconds headerTimeout{60'000};
    std::chrono::milliseconds idleTimeout{30'000};
    std::chrono::milliseconds dialTimeout{30'000};
    ProxyConfig proxy = ProxyConfig::fromEnvironment();

    // One GET, following at most 10 redirects. Any status is a success here; the caller reads and
    // closes the body.
    Result<HttpResponse> get(const Context& ctx, const HttpRequest& req);

    struct Conn;
    struct Impl;
private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace kiv::oci
