// The hidden `fixture` command: a program for a terminal that sends a device-status query and shows
// whether the terminal answered it, then echoes what it reads.
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "cli.h"

namespace vantor::cli {

namespace {

// kQuery is written straight after the banner, and kAnswer is what the terminal must send back for
// the OK verdict; both are four bytes, which matches the fixed answer buffer in runFixture.
constexpr std::string_view kQuery = "\x1b[5n";
constexpr std::string_view kAnswer = "\x1b[0n";

// The error constant's name and a short description, e.g. "ENOTTY: Not a typewriter".
Error errnoNamed(int err) {
    // strerrorname_np can return null for a number it does not know, hence the "UnknownErrno"
    // fallback below.
    const char* name = strerrorname_np(err);
    // ENOTTY, which tcgetattr reports when standard input is not a terminal, gets a fixed
    // description instead of strerror's text.
    std::string description = err == ENOTTY ? "Not a typewriter" : strerror(err);
    return Error(std::string(name ? name : "UnknownErrno") + ": " + description, err);
}

// Reads at most n bytes from standard input and retries on EINTR; 0 means end of input, and any
// other failure comes back as the numbered OS error.
Result<size_t> readSome(char* buf, size_t n) {
    for (;;) {
        ssize_t got = ::read(STDIN_FILENO, buf, n);
        if (got >= 0) return size_t(got);
        if (errno != EINTR) return failNumberedOs();
    }
}

// Shows bytes as printable ASCII: tab, CR, LF, backslash and both quotes get backslash escapes,
// and anything outside 0x20..0x7e becomes \xNN in lower-case hex, e.g. ESC "[3n" gives "\x1b[3n".
std::string escapeBytes(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        switch (c) {
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\\': out += "\\\\"; break;
            case '\'': out += "\\'"; break;
            case '"': out += "\\\""; break;
            default:
                if (c >= 0x20 && c < 0x7f) {
                    out += char(c);
                } else {
                    out += "\\x";
                    // The high nibble goes first: 0x1b gives kHex[1] and then kHex[11], "1b".
                    out += kHex[c >> 4];
                    out += kHex[c & 15];
                }
        }
    }
    return out;
}

}  // namespace

Result<> runFixture() {
    termios settings{};
    // Raw mode has to be set before the query is written: in canonical mode the answer would be
    // echoed and held back until a line feed, so the four-byte read would not finish.
    if (::tcgetattr(STDIN_FILENO, &settings) != 0) return std::unexpected(errnoNamed(errno));
    ::cfmakeraw(&settings);
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &settings) != 0) return std::unexpected(errnoNamed(errno));

    // Raw mode also turns off output processing, so every line ends in an explicit "\r\n"; the
    // query goes out in the same write as the banner.
    if (auto w = writeOut("\x1b[1;35mQUERY_FIXTURE pid=" + std::to_string(::getpid()) + "\x1b[0m\r\n" +
                          std::string(kQuery));
        !w)
        return w;
    char answer[4];
    // Loops until all four bytes have arrived, because the answer can come in pieces; end of input
    // before that is an error.
    for (size_t got = 0; got < sizeof answer;) {
        auto n = readSome(answer + got, sizeof answer - got);
        if (!n) return std::unexpected(std::move(n.error()));
        if (*n == 0) return fail("failed to fill whole buffer", ErrorKind::UnexpectedEof);
        got += *n;
    }
    // All four bytes are compared; any other answer is reported escaped as QUERY_RESPONSE_BAD.
    const std::string_view received(answer, sizeof answer);
    std::string verdict = received == kAnswer ? "\rQUERY_RESPONSE_OK bytes=ESC[0n\r\n"
                                              : "\rQUERY_RESPONSE_BAD bytes=" + escapeBytes(received) + "\r\n";
    if (auto w = writeOut(verdict + "FIXTURE_READY type anything; Ctrl-D exits\r\n"); !w) return w;

    char buf[1024];
    for (;;) {
        auto n = readSome(buf, sizeof buf);
        if (!n) return std::unexpected(std::move(n.error()));
        // Every chunk read is echoed unescaped behind "echo: "; only a read of 0 ends the command
        // with success.
        if (*n == 0) return {};
        if (auto w = writeOut("echo: " + std::string(buf, *n)); !w) return w;
    }
}

}  // namespace vantor::cli
