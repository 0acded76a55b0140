// Errors of vantor-pty: a value with a chain of context texts, outermost first. The plain form is the
// outermost text; the alternate form, used wherever an error is shown, joins the chain with ": ".
#pragma once

#include <cerrno>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace vantor {

class Error {
public:
    // What the innermost cause was, for callers that must tell a closed peer from other failures.
    enum class Kind { Other, Os, UnexpectedEof, WriteZero, InvalidData };

    explicit Error(std::string message, Kind kind = Kind::Other) : kind_(kind) {
        chain_.push_back(std::move(message));
    }

    // An operating-system error: "<description> (os error N)", e.g. "Broken pipe (os error 32)".
    static Error os(int errnum);

    // Puts `outer` in front of the chain; the previous error becomes its cause.
    Error context(std::string outer) && {
        chain_.insert(chain_.begin(), std::move(outer));
        return std::move(*this);
    }
    Error context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

    const std::string& message() const { return chain_.front(); }  // the outermost text
    std::string alternate() const;                                   // "outer: cause: cause"
    const std::vector<std::string>& chain() const { return chain_; }
    Kind kind() const { return kind_; }
    int os_error() const { return os_error_; }  // errno of an OS cause, 0 when none

private:
    std::vector<std::string> chain_;
    Kind kind_ = Kind::Other;
    int os_error_ = 0;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message, Error::Kind kind = Error::Kind::Other) {
    return std::unexpected(Error(std::move(message), kind));
}
inline std::unexpected<Error> fail_os(int errnum = errno) { return std::unexpected(Error::os(errnum)); }

// Adds a context text to a failed result and passes a success through unchanged.
template <class T>
Result<T> with_context(Result<T> r, std::string outer) {
    if (!r) return std::unexpected(std::move(r.error()).context(std::move(outer)));
    return r;
}

}  // namespace vantor
