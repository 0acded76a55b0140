/*
 * Decodes, checks and quotes UTF-8, formats and parses durations, and builds JSON texts, log lines
 * and split or trimmed strings; the functions keep no shared state. Every UTF-8 consumer here
 * reaches decodeUTF8 through decodeRune, which keeps only the length, so an invalid sequence makes
 * quote and validUTF8 step ahead one byte. Sub-second units and fractional seconds are written by
 * appendFrac, which drops trailing zeros.
 */
#include "common/text.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <sys/time.h>

namespace kiv {

// The caller must keep i < s.size(). Example "\xE2\x82x": width 3, 0x82 lies in [0x80, 0xBF], then
// 'x' at k=2 is no continuation byte, so bad is 2.
Utf8Step decodeUTF8(std::string_view s, size_t i) {
    auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
    // `left` counts the lead byte too, so `k >= left` means the input ended after k good bytes.
    const size_t left = s.size() - i;
    const unsigned char c = at(0);
    if (c < 0x80) return {c, 1, 0, false};
    // The range the second byte must fall in follows from the first (Unicode's table of
    // well-formed sequences); later ones are plain continuation bytes.
    size_t width = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) width = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        width = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        width = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    }
    // A lone continuation byte, the overlong leads 0xC0 and 0xC1, and leads above 0xF4 have no
    // width: only the lead byte is bad.
    if (width == 0) return {0, 0, 1, false};
    // Only the lead byte remains, so left is 1 here.
    if (left < 2) return {0, 0, left, true};
    // The narrowed range rejects overlongs (E0 80..9F, F0 80..8F), surrogates (ED A0..BF) and code
    // points above U+10FFFF (F4 90..BF) at their second byte.
    if (at(1) < lo || at(1) > hi) return {0, 0, 1, false};
    for (size_t k = 2; k < width; ++k) {
        if (k >= left) return {0, 0, k, true};
        if (!cont(at(k))) return {0, 0, k, false};
    }
    // Lead payload bits, then six per continuation byte: E2 82 AC gives 0x2, then 0x82, then
    // 0x20AC.
    char32_t r = c & (width == 2 ? 0x1F : width == 3 ? 0x0F : 0x07);
    for (size_t k = 1; k < width; ++k) r = (r << 6) | (at(k) & 0x3F);
    return {r, width, 0, false};
}

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
size_t decodeRune(std::string_view s, size_t i, char32_t& r) {
    // `bad` and `incomplete` are dropped; a 0 length tells callers to handle one byte.
    Utf8Step st = decodeUTF8(s, i);
    r = st.rune;
    return st.len;
}

// Rejects C0 and C1 controls, DEL, U+00AD, U+2028, U+2029, U+FEFF, the format ranges 200B–200F,
// 202A–202E and 2060–2064, the BMP private use area, and noncharacters.
bool printable(char32_t r) {
    if (r < 0x20 || r == 0x7F) return false;
    if (r >= 0x80 && r < 0xA0) return false;
    if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
    if ((r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) || (r >= 0x2060 && r <= 0x2064)) return false;
    if (r >= 0xE000 && r <= 0xF8FF) return false;
    // Matches the last two code points of every plane: U+FFFE, U+FFFF, U+1FFFE and so on.
    if ((r & 0xFFFE) == 0xFFFE) return false;
    return true;
}

void appendHex(std::string& out, const char* prefix, uint32_t v, int digits) {
    char buf[16];
    // Zero-padded lowercase hex, e.g. 0x2028 with 4 digits gives "2028"; 16 bytes hold the 8
    // digits of \U.
    std::snprintf(buf, sizeof buf, "%0*x", digits, v);
    out += prefix;
    out += buf;
}

void appendFrac(std::string& out, uint64_t v, int prec) {
    // v is an integer count of 10^-prec units; write it with trailing zeros dropped.
    uint64_t p = 1;
    for (int i = 0; i < prec; ++i) p *= 10;
    out += std::to_string(v / p);
    uint64_t frac = v % p;
    if (frac == 0) return;
    std::string f = std::to_string(frac);
    // Restores leading zeros the integer lost: v=12005, prec 3 gives frac 5, padded to "005",
    // written "12.005".
    f.insert(0, size_t(prec) - f.size(), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
}

}  // namespace

std::string quote(std::string_view s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        char32_t r;
        size_t n = decodeRune(s, i, r);
        // An invalid sequence shows only its first byte; decoding resumes at the next byte.
        if (n == 0) {
            appendHex(out, "\\x", (unsigned char)s[i], 2);
            ++i;
            continue;
        }
        i += n;
        switch (r) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\a': out += "\\a"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\v': out += "\\v"; continue;
        }
        // A printable rune keeps its original bytes rather than being re-encoded.
        if (printable(r)) {
            out.append(s.substr(i - n, n));
        } else if (r < 0x20 || r == 0x7F) {
            appendHex(out, "\\x", r, 2);
        } else if (r < 0x10000) {
            appendHex(out, "\\u", r, 4);
        } else {
            appendHex(out, "\\U", r, 8);
        }
    }
    out += '"';
    return out;
}

std::string durationText(std::chrono::nanoseconds d) {
    int64_t ns = d.count();
    if (ns == 0) return "0s";
    std::string out;
    // The magnitude is taken in unsigned arithmetic so the most negative count negates without
    // overflow.
    uint64_t u = ns < 0 ? uint64_t(0) - uint64_t(ns) : uint64_t(ns);
    if (ns < 0) out = "-";
    // Under a second a single unit is used: 250ms is u=250000000, written by appendFrac with 6
    // places as "250ms".
    if (u < 1000000000ULL) {
        if (u < 1000) { out += std::to_string(u) + "ns"; }
        else if (u < 1000000) { appendFrac(out, u, 3); out += "µs"; }
        else { appendFrac(out, u, 6); out += "ms"; }
        return out;
    }
    // From one second up: 1500ms gives no hours or minutes and appendFrac(1500000000, 9) gives
    // "1.5s"; minutes are printed whenever hours are, so 3600s gives "1h0m0s".
    uint64_t hours = u / 3600000000000ULL;
    u %= 3600000000000ULL;
    uint64_t mins = u / 60000000000ULL;
    u %= 60000000000ULL;
    if (hours) out += std::to_string(hours) + "h";
    if (hours || mins) out += std::to_string(mins) + "m";
    appendFrac(out, u, 9);
    out += "s";
    return out;
}

bool parseDuration(std::string_view s, std::chrono::nanoseconds& out) {
    // Go's time.ParseDuration grammar: [-+]? (decimal unit)+, or "0".
    bool neg = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) { neg = s[0] == '-'; s.remove_prefix(1); }
    // "0" is the only number accepted without a unit; "5" fails below.
    if (s == "0") { out = std::chrono::nanoseconds(0); return true; }
    if (s.empty()) return false;
    long double total = 0;
    while (!s.empty()) {
        size_t i = 0;
        long double v = 0;
        bool digits = false;
        // Integer digits; one or more fraction digits alone also count, so ".5s" parses but "."
        // and "s" do not.
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') { v = v * 10 + (s[i] - '0'); ++i; digits = true; }
        if (i < s.size() && s[i] == '.') {
            ++i;
            long double scale = 0.1L;
            while (i < s.size() && s[i] >= '0' && s[i] <= '9') { v += (s[i] - '0') * scale; scale /= 10; ++i; digits = true; }
        }
        if (!digits) return false;
        size_t j = i;
        while (j < s.size() && !(s[j] >= '0' && s[j] <= '9') && s[j] != '.') ++j;
        std::string_view unit = s.substr(i, j - i);
        long double mul;
        if (unit == "ns") mul = 1;
        else if (unit == "us" || unit == "µs" || unit == "μs") mul = 1e3L;
        else if (unit == "ms") mul = 1e6L;
        else if (unit == "s") mul = 1e9L;
        else if (unit == "m") mul = 60e9L;
        else if (unit == "h") mul = 3600e9L;
        else return false;
        // Summed in long double: "1m30s" is 60e9 + 30e9 = 90e9 ns.
        total += v * mul;
        s.remove_prefix(j);
    }
    // Only the magnitude is checked, against INT64_MAX, before the sign is applied.
    if (total > 9.223372036854775807e18L) return false;
    // The cast truncates any fraction of a nanosecond toward zero.
    out = std::chrono::nanoseconds(int64_t(neg ? -total : total));
    return true;
}

double millis(std::chrono::nanoseconds d) {
    // Truncates to whole microseconds first: 12345678ns becomes 12345, then 12.345.
    return double(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) / 1000.0;
}

std::string jsonText(const nlohmann::json& v) {
    // Indent -1 gives compact output, ensure_ascii false keeps non-ASCII as UTF-8, and the replace
    // handler writes U+FFFD instead of throwing.
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string jsonText(const nlohmann::ordered_json& v) {
    return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool isValidUTF8(std::string_view s) {
    char32_t r;
    for (size_t i = 0; i < s.size();) {
        size_t n = decodeRune(s, i, r);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string validUTF8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    char32_t r;
    for (size_t i = 0; i < s.size();) {
        size_t n = decodeRune(s, i, r);
        // Each byte of an invalid sequence gets its own U+FFFD: "a\xE2\x82x" gives two
        // replacements before 'x'.
        if (n == 0) { out += "\xEF\xBF\xBD"; ++i; continue; }
        out.append(s.substr(i, n));
        i += n;
    }
    return out;
}

std::string logLine(std::string_view prefix, std::string_view message) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    // The reentrant localtime_r keeps concurrent callers from sharing one static struct tm.
    localtime_r(&tv.tv_sec, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%06ld ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, long(tv.tv_usec));
    std::string out(prefix);
    out += buf;
    out += message;
    // A message that already ends in a newline keeps just that one.
    if (out.empty() || out.back() != '\n') out += '\n';
    return out;
}

std::vector<std::string> splitOn(std::string_view s, char sep) {
    std::vector<std::string> out;
    for (size_t i = 0;;) {
        // n separators give n+1 pieces; the loop ends only when no separator is left.
        size_t j = s.find(sep, i);
        out.emplace_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
        if (j == std::string_view::npos) return out;
        i = j + 1;
    }
}

std::string_view trimSpace(std::string_view s) {
    constexpr std::string_view ws = " \t\n\v\f\r";
    size_t b = s.find_first_not_of(ws);
    // Empty or all-white input yields an empty view; otherwise the result views into `s` and lives
    // as long as its storage.
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace kiv
