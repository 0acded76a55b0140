/*
 * Encodes bytes as base64 with padding and builds a Basic credential value from a user and
 * password.
 */
#include "http/basic_auth.h"

namespace kiv::http {

std::string base64Encode(std::string_view s) {
    static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Each full group of 3 bytes becomes 4 characters; for 4 input bytes this loop stops at i = 3,
    // leaving one byte for the tail.
    for (; i + 2 < s.size(); i += 3) {
        unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
        out += tbl[v >> 18]; out += tbl[(v >> 12) & 63]; out += tbl[(v >> 6) & 63]; out += tbl[v & 63];
    }
    // One leftover byte gives 2 characters and "=="; two leftover bytes give 3 characters and "=".
    if (i + 1 == s.size()) {
        unsigned v = (unsigned char)s[i] << 16;
        out += tbl[v >> 18]; out += tbl[(v >> 12) & 63]; out += "==";
    } else if (i + 2 == s.size()) {
        unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8;
        out += tbl[v >> 18]; out += tbl[(v >> 12) & 63]; out += tbl[(v >> 6) & 63]; out += '=';
    }
    return out;
}

std::string basicAuthorization(std::string_view user, std::string_view password) {
    std::string pair(user);
    pair += ':';
    pair += password;
    return "Basic " + base64Encode(pair);
}

}  // namespace kiv::http
