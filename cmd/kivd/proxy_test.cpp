#include "cmd/kivd/proxy.h"

#include <gtest/gtest.h>

#include "cmd/kivd/egress.h"

namespace http = boost::beast::http;

namespace {

TEST(Proxy, DropHopRemovesHopHeadersAndThoseConnectionNames) {
    http::fields h;
    h.insert("Connection", "keep-alive, X-Secret ,x-other");
    h.insert("connection", "X-Third");
    h.insert("x-secret", "1");
    h.insert("X-Other", "2");
    h.insert("X-Third", "3");
    for (const char* n : {"Proxy-Connection", "keep-alive", "Proxy-Authorization", "Proxy-Authenticate", "TE",
                          "Trailer", "transfer-encoding", "Upgrade"})
        h.insert(n, "v");
    h.insert("Accept", "*/*");
    h.insert("X-Kept", "yes");
    kivd::dropHop(h);
    std::vector<std::string> left;
    for (const auto& f : h) left.emplace_back(f.name_string());
    EXPECT_EQ(left, (std::vector<std::string>{"Accept", "X-Kept"}));
}

TEST(Proxy, ParseAbsoluteUrl) {
    struct Case {
        const char* in;
        bool ok;
        const char *scheme, *host, *port, *target;
    } cases[] = {
        {"http://deb.debian.org/debian/x?y=1", true, "http", "deb.debian.org", "", "/debian/x?y=1"},
        {"HTTP://Deb.Debian.org:80", true, "http", "Deb.Debian.org", "80", "/"},
        {"http://u:p@a.b/c", true, "http", "a.b", "", "/c"},
        {"http://evil.example#@deb.debian.org/", true, "http", "evil.example", "", "/"},
        {"http://a.b?q", true, "http", "a.b", "", "/?q"},
        {"http://[::1]:8080/x", true, "http", "::1", "8080", "/x"},
        {"http://%64eb.debian.org/", true, "http", "deb.debian.org", "", "/"},
        {"http://a.b:8x/", false, "", "", "", ""},
        {"http://a%zz/", false, "", "", "", ""},
        {"http://a%2/", false, "", "", "", ""},
        {"http://[::1/", false, "", "", "", ""},
        {"/just/a/path", false, "", "", "", ""},
        {"://x", false, "", "", "", ""},
    };
    for (const auto& c : cases) {
        kivd::AbsoluteUrl u;
        ASSERT_EQ(kivd::parseAbsoluteUrl(c.in, u), c.ok) << c.in;
        if (!c.ok) continue;
        EXPECT_EQ(u.scheme, c.scheme) << c.in;
        EXPECT_EQ(u.host, c.host) << c.in;
        EXPECT_EQ(u.port, c.port) << c.in;
        EXPECT_EQ(u.target, c.target) << c.in;
    }
}

TEST(Proxy, MaskPassword) {
    EXPECT_EQ(kivd::maskPassword("http://user:secret@a.b/x"), "http://user:xxxxx@a.b/x");
    EXPECT_EQ(kivd::maskPassword("http://user@a.b/x:y@z"), "http://user@a.b/x:y@z");
    EXPECT_EQ(kivd::maskPassword("http://a.b:80/"), "http://a.b:80/");
    EXPECT_EQ(kivd::maskPassword("user:pw@evil.example:443"), "user:xxxxx@evil.example:443");
    EXPECT_EQ(kivd::maskPassword("http://u:p:q@h"), "http://u:xxxxx@h");
}

TEST(Egress, AllowedHost) {
    ASSERT_EQ(kivd::allowHosts().size(), 40u);
    struct Case {
        const char* host;
        bool ok;
    } cases[] = {{"registry.npmjs.org", true}, {"REGISTRY.NPMJS.ORG", true}, {"registry.npmjs.org.", true},
                 {"registry.npmjs.org..", false}, {"sub.registry.npmjs.org", false}, {"npmjs.org", false},
                 {"", false}, {"registry.npmjs.org:443", false}, {"evil.example", false}};
    for (const auto& c : cases) EXPECT_EQ(kivd::allowedHost(c.host), c.ok) << c.host;
}

}  // namespace

namespace {

TEST(Egress, StartFailuresLeaveEgressOff) {
    kivd::Config cfg;
    auto r = kivd::startEgress("Farm", cfg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, "unknown KIVD_EGRESS \"Farm\"");

    auto saved = kivd::unshareNet;
    kivd::unshareNet = [] {
        errno = EPERM;
        return -1;
    };
    r = kivd::startEgress("farm", cfg);
    kivd::unshareNet = saved;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, "this sandbox cannot keep the session offline (no network namespace: operation not permitted)");
    EXPECT_EQ(kivd::egressPort(), 0);
    EXPECT_TRUE(kivd::egressEnv().empty());
    EXPECT_FALSE(kivd::haveCommandNetwork());
}

}  // namespace
