// The HTTP/1.1 client: GET over plain TCP or verified TLS, proxies from the environment (CONNECT
// tunnels for https), redirects, a response-header time-out and kept-alive connections.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "http/body.h"
#include "http/context.h"
#include "http/proxy.h"
#include "http/url.h"

namespace kiv::http {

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
    // Never null. Its connection goes back to the pool once the body was read to its end, and is
    // closed when the body is dropped before that.
    std::unique_ptr<ReadCloser> body;
    std::string url;  // the URL that answered, after redirects

    // The first value of a header (case-insensitive name), or "".
    std::string header(std::string_view name) const;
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

    // One GET, following at most 10 redirects. Any status is a success here.
    Result<HttpResponse> get(const Context& ctx, const HttpRequest& req);

    struct Impl;
private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace kiv::http
