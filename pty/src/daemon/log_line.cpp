/*
 * Escapes control bytes in text bound for standard error and writes the result as one line.
 * Printable bytes and other UTF-8 pass through unchanged; \n, \r, \t and the backslash get named
 * escapes; other C0 bytes and DEL become \xHH.
 */
#include "daemon/log_line.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace vantor::daemon {

namespace {

void appendHex(std::string& out, uint8_t b) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out += "\\x";
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
}

}  // namespace

std::string escapeControls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<uint8_t>(text[i]);
        if (b == '\n') {
            out += "\\n";
        } else if (b == '\r') {
            out += "\\r";
        } else if (b == '\t') {
            out += "\\t";
        } else if (b == '\\') {
            // Doubling the backslash keeps a literal backslash apart from an escape the function
            // wrote.
            out += "\\\\";
        } else if (b < 0x20 || b == 0x7f) {
            appendHex(out, b);
        } else if (b == 0xc2 && i + 1 < text.size() && static_cast<uint8_t>(text[i + 1]) >= 0x80 &&
                   static_cast<uint8_t>(text[i + 1]) <= 0x9f) {
            out += "\\u{";  // U+0080 to U+009F, the C1 controls
            out += "00";
            const auto c = static_cast<uint8_t>(text[++i]);
            out += "0123456789abcdef"[c >> 4];
            out += "0123456789abcdef"[c & 15];
            out += '}';
        } else {
            out += static_cast<char>(b);
        }
    }
    return out;
}

void writeStderrLine(std::string_view text) {
    std::string line = escapeControls(text);
    line += '\n';
    std::string_view rest = line;
    while (!rest.empty()) {
        ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        // A write that returns zero or fails ends the attempt, and the rest of the line is
        // dropped.
        if (n <= 0) return;
        rest.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace vantor::daemon
