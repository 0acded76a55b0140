// The one error value of every program and library: a chain of context texts (outermost first), the
// errno of the innermost OS cause and a kind, and `Result<T>` = std::expected<T, Error>. layers put a
// short context in front of a cause ("shims: " + cause). The sandbox programs show the joined chain
// (`what()`); the terminal service shows the joined chain or the outermost text alone.
#pragma once

#include <cerrno>
#include <expected>
#include <string>
#include <utility>

namespace kiv {

// The failures callers must tell apart; they decide by kind (or errno), never by the text.
enum class ErrorKind {
    Other,
    EndOfStream,    // the stream ended before the first byte of what was wanted
    UnexpectedEof,  // the stream ended inside it
    ClosedPeer,     // the peer closed the connection
    OverLimit,      // a size above its limit
    Mismatch,       // content that does not match its digest
};

struct Error {
    // The whole chain joined with ": ", outermost first. Read it freely; to change the text build a
    // new Error or add a context, so the outermost text stays known.
    std::string msg;
    int err = 0;                        // errno of the innermost OS cause, 0 when none
    ErrorKind kind = ErrorKind::Other;  // of the innermost cause

    Error() = default;
    explicit Error(std::string m, int e = 0) : msg(std::move(m)), err(e) {}
    Error(std::string m, ErrorKind k) : msg(std::move(m)), kind(k) {}

    // Puts `outer` in front of the chain; errno and kind stay those of the cause.
    Error context(std::string outer) && {
        outerLen_ = outer.size();
        outer.reserve(outer.size() + 2 + msg.size());
        outer += ": ";
        outer += msg;
        msg = std::move(outer);
        return std::move(*this);
    }
    Error context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

    const std::string& what() const { return msg; }  // "outer: cause: cause"
    std::string outermost() const { return outerLen_ == kWhole ? msg : msg.substr(0, outerLen_); }

private:
    static constexpr size_t kWhole = size_t(-1);
    size_t outerLen_ = kWhole;  // where the outermost text ends in msg; kWhole while there is no context
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string msg, int err = 0) {
    return std::unexpected(Error(std::move(msg), err));
}
inline std::unexpected<Error> fail(std::string msg, ErrorKind kind) {
    return std::unexpected(Error(std::move(msg), kind));
}

// "prefix: cause", keeping the cause's errno and kind.
inline Error wrap(const std::string& prefix, const Error& cause) { return cause.context(prefix); }
inline std::unexpected<Error> fail(const std::string& prefix, const Error& cause) {
    return std::unexpected(wrap(prefix, cause));
}

// Adds a context text to a failed result and passes a success through unchanged.
template <class T>
Result<T> withContext(Result<T> r, std::string outer) {
    if (!r) return std::unexpected(std::move(r.error()).context(std::move(outer)));
    return r;
}

// The OS description of an errno value with a lower-case first letter, as the sandbox programs print
// it ("no such file or directory").
std::string errnoText(int err);

// An OS error by itself: its description, the errno kept.
inline Error sysError(int err) { return Error(errnoText(err), err); }

// "op path: description" for a failed system call on a path, the errno kept.
Error osError(const std::string& op, const std::string& path, int err);
inline std::unexpected<Error> failOS(const std::string& op, const std::string& path, int err = errno) {
    return std::unexpected(osError(op, path, err));
}

// An OS error as the terminal service prints it: "<description> (os error N)", e.g.
// "Broken pipe (os error 32)", the errno kept.
Error numberedOsError(int err);
inline std::unexpected<Error> failNumberedOs(int err = errno) { return std::unexpected(numberedOsError(err)); }

}  // namespace kiv
