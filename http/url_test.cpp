/*
 * Table-driven checks of URL parsing and reference resolution, of whether an Authorization header
 * survives a redirect, of proxy choice from the three proxy settings, and of Basic credential
 * headers. Each loop streams its input after a failed comparison, so the failing case is named in
 * the output.
 */
#include "http/url.h"

#include <gtest/gtest.h>

#include "http/basic_auth.h"
#include "http/proxy.h"

namespace kiv::http {
namespace {

TEST(HttpUrl, ResolveAndQuery) {
    // The base has a port, a path ending in a file segment and a query. The cases show that a
    // relative reference replaces the last segment ("sibling" sits beside "x"), ".." removes one
    // more segment, a query-only reference keeps the whole path, and a scheme-relative reference
    // takes only the scheme from the base.
    auto base = *parseUrl("https://reg.example:5000/v2/a/blobs/x?q=1");
    const std::pair<std::string, std::string> cases[] = {
        {"https://cdn.example/p?sig=1", "https://cdn.example/p?sig=1"},
        {"//cdn.example/p", "https://cdn.example/p"},
        {"/other/path", "https://reg.example:5000/other/path"},
        {"sibling?z=2", "https://reg.example:5000/v2/a/blobs/sibling?z=2"},
        {"../up", "https://reg.example:5000/v2/a/up"},
        {"?only=q", "https://reg.example:5000/v2/a/blobs/x?only=q"},
    };
    for (const auto& [ref, want] : cases) EXPECT_EQ(resolveUrl(base, ref)->str(), want) << ref;
    // The brackets around an IPv6 literal are stripped from host, but hostPort puts them back.
    EXPECT_EQ(parseUrl("http://[::1]:5000/v2/")->host, "::1");
    EXPECT_EQ(parseUrl("http://[::1]:5000/v2/")->hostPort(), "[::1]:5000");
    EXPECT_FALSE(parseUrl("no-scheme/x"));
    // Encoding sorts the pairs by key and keeps "+" and percent escapes as they arrived:
    // "z=1&a=b+c&scope=x%3Ay" comes back as "a=b+c&scope=x%3Ay&z=1".
    EXPECT_EQ(encodeQuery(parseQuery("z=1&a=b+c&scope=x%3Ay")), "a=b+c&scope=x%3Ay&z=1");
}

TEST(HttpUrl, RedirectAuthorizationRule) {
    // Authorization is kept for the same host on another port and for a subdomain at a dot
    // boundary. It is dropped for a bare suffix match ("evilreg"), for another host, for a
    // downgrade to http, and for a name that merely ends in an IP address.
    const std::tuple<std::string, std::string, bool> cases[] = {
        {"https://reg.example/a", "https://reg.example:444/b", true},
        {"https://reg.example/a", "https://cdn.reg.example/b", true},
        {"https://reg.example/a", "https://evilreg.example/b", false},
        {"https://reg.example/a", "https://other.example/b", false},
        {"https://reg.example/a", "http://reg.example/b", false},
        {"http://127.0.0.1:1/a", "http://127.0.0.1:2/b", true},
        {"http://127.0.0.1/a", "http://x.127.0.0.1/b", false},
    };
    for (const auto& [from, to, keep] : cases)
        EXPECT_EQ(redirectKeepsAuthorization(*parseUrl(from), *parseUrl(to)), keep) << from << " -> " << to;
}

TEST(HttpProxy, Choice) {
    // The arguments are the http proxy, the https proxy and the bypass list; the list mixes an
    // exact host, a leading-dot domain, a CIDR block and a host with a port.
    ProxyConfig p{"http://hp:3128", "http://user:pw@sp:3129", "no.example,.skip.example,10.0.0.0/8,exact.example:8443"};
    auto pick = [&](const std::string& u) {
        auto r = p.proxyFor(*parseUrl(u));
        return r ? r->hostPort() : std::string("direct");
    };
    // Loopback names and addresses go direct even though they are not in the list. "no.example"
    // also covers its subdomains, and the entry with a port matches only that port.
    const std::pair<std::string, std::string> cases[] = {
        {"https://reg.example/v2/", "sp:3129"},
        {"http://reg.example/v2/", "hp:3128"},
        {"https://127.0.0.1:5000/v2/", "direct"},
        {"https://127.0.0.2/v2/", "direct"},
        {"http://localhost:5000/v2/", "direct"},
        {"http://[::1]:5000/v2/", "direct"},
        {"https://no.example/v2/", "direct"},
        {"https://a.no.example/v2/", "direct"},
        {"https://x.skip.example/v2/", "direct"},
        {"https://10.1.2.3/v2/", "direct"},
        {"https://11.1.2.3/v2/", "sp:3129"},
        {"https://exact.example:8443/", "direct"},
        {"https://exact.example/", "sp:3129"},
    };
    for (const auto& [url, want] : cases) EXPECT_EQ(pick(url), want) << url;
    // Empty settings give no proxy, and "*" bypasses every host even when a proxy is set.
    EXPECT_EQ((ProxyConfig{"", "", ""}.proxyFor(*parseUrl("https://reg.example/"))), std::nullopt);
    EXPECT_EQ((ProxyConfig{"", "http://sp:1", "*"}.proxyFor(*parseUrl("https://reg.example/"))), std::nullopt);
}

TEST(HttpProxy, CredentialsFromTheProxyUrl) {
    // Escapes in the URL's user part are decoded before they are encoded again.
    const std::pair<std::string, std::string> cases[] = {
        {"http://sp:3129", ""},
        {"http://user:pw@sp:3129", "Basic dXNlcjpwdw=="},
        {"http://us%40er:p%3Aw@sp:3129", "Basic dXNAZXI6cDp3"},
        {"http://user@sp:3129", "Basic dXNlcjo="},
    };
    for (const auto& [url, want] : cases) EXPECT_EQ(proxyAuthorization(*parseUrl(url)), want) << url;
    EXPECT_EQ(basicAuthorization("user", "pa:ss"), "Basic dXNlcjpwYTpzcw==");
    EXPECT_EQ(basicAuthorization("", ""), "Basic Og==");
}

}  // namespace
}  // namespace kiv::http
