// Error values shared by the sandbox programs: a message, optionally wrapping an OS error number,
// and `Result<T>` = std::expected<T, Error>. Layers wrap causes with a short prefix ("shims: " + cause).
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
    std::string msg;
    int err = 0;  // errno of the innermost OS cause, 0 when none
    ErrorKind kind = ErrorKind::Other;  // of the innermost cause

    Error() = default;
    explicit Error(std::string m, int e = 0) : msg(std::move(m)), err(e) {}
    Error(std::string m, ErrorKind k) : msg(std::move(m)), kind(k) {}

    const std::string& what() const { return msg; }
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
inline Error wrap(const std::string& prefix, const Error& cause) {
    Error e(prefix + ": " + cause.msg, cause.err);
    e.kind = cause.kind;
    return e;
}
inline std::unexpected<Error> fail(const std::string& prefix, const Error& cause) {
    return std::unexpected(wrap(prefix, cause));
}

// The OS description of an errno value, as strerror gives it ("no such file or directory" style is Go's;
// callers that need Go's lower-case texts use errnoText).
std::string errnoText(int err);

// An OS error by itself: its description, the errno kept.
inline Error sysError(int err) { return Error(errnoText(err), err); }

// "op path: description" for a failed system call on a path, the errno kept.
Error osError(const std::string& op, const std::string& path, int err);
inline std::unexpected<Error> failOS(const std::string& op, const std::string& path, int err = errno) {
    return std::unexpected(osError(op, path, err));
}

}  // namespace kiv
