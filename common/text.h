// Texts shared by the sandbox programs: %q quoting, duration texts, JSON encoding, log lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kiv {

// The text in double quotes with backslash escapes for quotes, backslashes, control and
// non-printable characters; invalid UTF-8 bytes as \xNN.
std::string quote(std::string_view s);

// A duration as "1h2m3s", "1m30s", "5s", "1.5s", "250ms", "12µs", "0s".
std::string durationText(std::chrono::nanoseconds d);

// Parses "30s", "1h", "1m30s", "250ms", "1.5h", "-5s", "0". Returns false on bad input.
bool parseDuration(std::string_view s, std::chrono::nanoseconds& out);

// Milliseconds with microsecond resolution: whole microseconds divided by 1000.
double millis(std::chrono::nanoseconds d);

// Compact JSON with invalid UTF-8 replaced by U+FFFD; never throws on bad text.
// Objects of nlohmann::json keep keys in ascending byte order; ordered_json keeps insertion order.
std::string jsonText(const nlohmann::json& v);
std::string jsonText(const nlohmann::ordered_json& v);

// One step of UTF-8 decoding at s[i], i < s.size(). A valid sequence gives its code point and
// length; an invalid one length 0, `bad` the bytes of its maximal subpart (at least 1: what one
// U+FFFD stands for under the maximal-subpart rule) and `incomplete` when the input ends inside a
// sequence that was valid so far. Overlong forms, surrogates and code points above U+10FFFF are invalid.
struct Utf8Step {
    char32_t rune = 0;
    size_t len = 0;
    size_t bad = 0;
    bool incomplete = false;
};
Utf8Step decodeUTF8(std::string_view s, size_t i);

// Replaces each invalid UTF-8 byte with U+FFFD.
std::string validUTF8(std::string_view s);
bool isValidUTF8(std::string_view s);

// The pieces of `s` between each `sep`, empty ones kept: "a//b" gives "a", "", "b"; "" gives one "".
std::vector<std::string> splitOn(std::string_view s, char sep);

// `s` without its leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view trimSpace(std::string_view s);

// "PREFIX2006/01/02 15:04:05.000000 message\n" in local time.
std::string logLine(std::string_view prefix, std::string_view message);

}  // namespace kiv
