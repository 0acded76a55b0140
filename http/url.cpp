/*
 * Parses, builds and resolves URLs, and provides the escapes, query codecs and host tests the
 * client uses for requests, redirects and proxy choice. parseUrl splits a string into a Url by
 * cutting off fragment, query, path, userinfo and port in that order; resolveUrl applies a
 * redirect reference to a base and removes dot segments; the escape functions encode byte by byte,
 * and parseQuery and encodeQuery convert between query strings and key-to-values maps.
 */
#include "http/url.h"

#include <algorithm>
#include <cctype>

#include <boost/asio/ip/address.hpp>

#include "common/text.h"
#include "http/ascii.h"

namespace kiv::http {

namespace asio = boost::asio;

namespace {

// The unreserved characters of RFC 3986, left as they are by both escape functions.
bool unreserved(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// -1 marks a non-hex character so callers can reject the escape.
int hexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string unescape(std::string_view s, bool plusSpace) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        // "a%2Fb" decodes to "a/b"; "%zz" and a trailing "%4" are copied unchanged.
        if (s[i] == '%' && i + 2 < s.size() && hexVal(s[i + 1]) >= 0 && hexVal(s[i + 2]) >= 0) {
            out += static_cast<char>(hexVal(s[i + 1]) * 16 + hexVal(s[i + 2]));
            i += 2;
        } else if (plusSpace && s[i] == '+') {
            out += ' ';
        } else {
            out += s[i];
        }
    }
    return out;
}

// Space becomes "+" and every other byte outside the unreserved set becomes %XX in upper-case hex,
// so "a b&c" becomes "a+b%26c".
std::string queryEscape(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (unreserved(c)) out += static_cast<char>(c);
        else if (c == ' ') out += '+';
        else { out += '%'; out += hex[c >> 4]; out += hex[c & 15]; }
    }
    return out;
}

// Keeps "/" and the listed delimiters so a path keeps its structure; "a b?" becomes "a%20b%3F".
std::string pathEscape(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (unreserved(c) || c == '/' || c == ':' || c == '@' || c == '+' || c == '=' || c == ',' || c == ';' ||
            c == '$' || c == '&' || c == '!' || c == '*' || c == '\'' || c == '(' || c == ')')
            out += static_cast<char>(c);
        else { out += '%'; out += hex[c >> 4]; out += hex[c & 15]; }
    }
    return out;
}

std::map<std::string, std::vector<std::string>> parseQuery(std::string_view q) {
    std::map<std::string, std::vector<std::string>> out;
    while (!q.empty()) {
        auto amp = q.find('&');
        std::string_view part = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
        // Empty parts such as the one in "a=1&&b" are skipped; a part without "=" gives its key an
        // empty value and repeated keys append, so "a=1&a&b=2" yields a: [1, ""] and b: [2].
        if (part.empty()) continue;
        auto eq = part.find('=');
        std::string key = unescape(part.substr(0, eq), true);
        std::string val = eq == std::string_view::npos ? "" : unescape(part.substr(eq + 1), true);
        out[key].push_back(val);
    }
    return out;
}

// Each value becomes its own k=v pair, so a key with two values is written twice, and an empty map
// gives "".
std::string encodeQuery(const std::map<std::string, std::vector<std::string>>& q) {
    std::string out;
    for (const auto& [k, vs] : q)
        for (const auto& v : vs) {
            if (!out.empty()) out += '&';
            out += queryEscape(k) + "=" + queryEscape(v);
        }
    return out;
}

bool isLoopbackHost(std::string_view host) {
    // Brackets are stripped so "[::1]" is read as an address.
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    // Any name ending in ".localhost" counts; the length test keeps ".localhost" alone out.
    if (equalsIgnoreCase(host, "localhost") || (host.size() > 10 && equalsIgnoreCase(host.substr(host.size() - 10), ".localhost")))
        return true;
    boost::system::error_code ec;
    auto a = asio::ip::make_address(std::string(host), ec);
    if (ec) return false;
    if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
    auto v6 = a.to_v6();
    if (v6.is_loopback()) return true;
    return v6.is_v4_mapped() && asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes()[0] == 127;
}

std::string Url::hostPort() const {
    // A colon in host can only come from an IPv6 literal, which needs its brackets again before a
    // port is added.
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (!port.empty()) h += ":" + port;
    return h;
}

std::string Url::portOrDefault() const {
    if (!port.empty()) return port;
    // Any scheme other than https defaults to port 80.
    return scheme == "https" ? "443" : "80";
}

std::string Url::target() const {
    std::string t = path.empty() ? "/" : path;
    if (hasQuery) t += "?" + query;
    return t;
}

std::string Url::str() const {
    std::string s = scheme + "://";
    if (hasUserinfo) s += userinfo + "@";
    s += hostPort() + path;
    if (hasQuery) s += "?" + query;
    if (hasFragment) s += "#" + fragment;
    return s;
}

Result<Url> parseUrl(std::string_view s) {
    Url u;
    auto colon = s.find("://");
    // colon == 0 rejects a string that starts with "://".
    if (colon == std::string_view::npos || colon == 0) return fail("parse " + quote(s) + ": missing protocol scheme");
    for (char c : s.substr(0, colon))
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return fail("parse " + quote(s) + ": first path segment in URL cannot contain colon");
    // Control bytes are rejected anywhere, the fragment included.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return fail("parse " + quote(s) + ": net/url: invalid control character in URL");
    u.scheme = asciiLower(s.substr(0, colon));
    std::string_view rest = s.substr(colon + 3);
    // The fragment is cut first, so a "?" after "#" stays in the fragment.
    if (auto h = rest.find('#'); h != std::string_view::npos) {
        u.fragment = std::string(rest.substr(h + 1));
        u.hasFragment = true;
        rest = rest.substr(0, h);
    }
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        u.query = std::string(rest.substr(q + 1));
        u.hasQuery = true;
        rest = rest.substr(0, q);
    }
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    u.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
    // The last "@" ends the userinfo, so an "@" inside a password stays in it.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        u.userinfo = std::string(authority.substr(0, at));
        u.hasUserinfo = true;
        authority = authority.substr(at + 1);
    }
    std::string_view hostPart = authority, portPart;
    // A bracketed host must be followed by nothing or ":port"; otherwise the last colon splits off
    // the port, and an empty port, as in "host:", is accepted.
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return fail("parse " + quote(s) + ": missing ']' in host");
        hostPart = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return fail("parse " + quote(s) + ": invalid port after host");
            portPart = after.substr(1);
        }
    } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
        hostPart = authority.substr(0, c);
        portPart = authority.substr(c + 1);
    }
    // Only digits are allowed; the port's range is not checked, and the host may be empty.
    for (char c : portPart)
        if (c < '0' || c > '9') return fail("parse " + quote(s) + ": invalid port " + quote(":" + std::string(portPart)) + " after host");
    u.host = std::string(hostPart);
    u.port = std::string(portPart);
    return u;
}

Result<Url> resolveUrl(const Url& base, std::string_view ref) {
    // Only a valid scheme before "://" makes ref absolute; otherwise ref is resolved as relative.
    if (ref.find("://") != std::string_view::npos) {
        auto colon = ref.find("://");
        bool schemeOK = colon > 0 && std::all_of(ref.begin(), ref.begin() + colon, [](char c) {
                            return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                        });
        if (schemeOK) return parseUrl(ref);
    }
    // A network-path reference such as "//cdn.example/x" takes the base's scheme.
    if (ref.starts_with("//")) return parseUrl(base.scheme + ":" + std::string(ref));
    // The base's fragment never carries over; its query survives only when ref has neither a path
    // nor a "?".
    Url u = base;
    u.hasFragment = false;
    u.fragment.clear();
    std::string_view r = ref;
    if (auto h = r.find('#'); h != std::string_view::npos) {
        u.fragment = std::string(r.substr(h + 1));
        u.hasFragment = true;
        r = r.substr(0, h);
    }
    std::string_view q;
    bool hasQ = false;
    if (auto p = r.find('?'); p != std::string_view::npos) {
        q = r.substr(p + 1);
        hasQ = true;
        r = r.substr(0, p);
    }
    if (!r.empty()) {
        std::string path;
        if (r.starts_with('/')) path = std::string(r);
        else {
            auto cut = base.path.rfind('/');
            // A relative path replaces the last segment of the base's path: base "/a/b/c" with
            // "../d" gives "/a/b/../d", which the loop below turns into "/a/d".
            path = (cut == std::string::npos ? "/" : base.path.substr(0, cut + 1)) + std::string(r);
        }
        // Remove dot segments.
        std::vector<std::string> segs;
        // Starts at 1 to skip the leading "/"; ".." at the root is dropped.
        size_t i = 1;
        bool trailing = false;
        while (i <= path.size()) {
            auto next = path.find('/', i);
            std::string seg = path.substr(i, next == std::string::npos ? std::string::npos : next - i);
            // A final "." or ".." leaves a trailing slash, so "/a/b/.." gives "/a/".
            trailing = next == std::string::npos && (seg == "." || seg == "..");
            if (seg == "..") { if (!segs.empty()) segs.pop_back(); }
            else if (seg != ".") segs.push_back(seg);
            if (next == std::string::npos) break;
            i = next + 1;
            // A path ending in "/" keeps it through an empty last segment.
            if (i == path.size()) { segs.push_back(""); break; }
        }
        std::string out;
        for (auto& sg : segs) out += "/" + sg;
        if (trailing || out.empty()) out += "/";
        u.path = out;
        u.query.clear();
        u.hasQuery = false;
    }
    // A new path or a "?" replaces the base's query; a ref of just "?" sets an empty query that
    // str still prints as "?".
    if (hasQ || !r.empty()) {
        u.query = std::string(q);
        u.hasQuery = hasQ;
    }
    return u;
}

bool isIpLiteral(const std::string& host) {
    boost::system::error_code ec;
    // Brackets are not accepted, so "[::1]" is not a literal here.
    asio::ip::make_address(host, ec);
    return !ec;
}

bool redirectKeepsAuthorization(const Url& from, const Url& to) {
    // Credentials from https go only to https; the port plays no part.
    if (from.scheme == "https" && to.scheme != "https") return false;
    std::string f = asciiLower(from.host), t = asciiLower(to.host);
    if (t == f) return true;
    // example.com keeps Authorization for api.example.com but not for notexample.com; an IP host
    // never counts as a parent domain.
    return t.size() > f.size() && t.ends_with(f) && t[t.size() - f.size() - 1] == '.' && !isIpLiteral(f);
}

}  // namespace kiv::http
