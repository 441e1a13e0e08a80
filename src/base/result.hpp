#pragma once
// Errors as values: `Result<T>` holds a value or an `Error`: a kind that decisions compare, and the
// message shown to the user.
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace pelorin::base {

// What went wrong, as far as a caller decides anything on it. The message is for people only.
enum class ErrorKind {
    Other,
    Cancelled,    // the context was cancelled, or the user declined
    TimedOut,     // a time limit passed
    NotFound,     // what was asked for does not exist (a file, a window, a device, a remote item)
    InputFailed,  // ffmpeg could not open its input (a device or capture that is not there now)
    Refused,      // the peer or the system refused (rights, a rule, a status code)
    WriteFailed,  // writing failed (a full disk, an I/O error)
    Unavailable,  // a service could not be reached or could not serve just now (network, a 5xx answer)
    NoSpace,      // a service has no room left for it (a full Google Drive)
};

struct Error {
    std::string message;
    ErrorKind kind = ErrorKind::Other;

    bool is(ErrorKind k) const { return kind == k; }
};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error error) : v_(std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : err_(std::move(error)) {}

    bool ok() const { return !err_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return *err_; }

private:
    std::optional<Error> err_;
};

using Status = Result<void>;

inline Error fail(std::string message) { return Error{std::move(message)}; }
inline Error fail(ErrorKind kind, std::string message) { return Error{std::move(message), kind}; }
// The same error with another kind, for a layer that knows better what it means.
inline Error withKind(Error e, ErrorKind kind) {
    e.kind = kind;
    return e;
}

}  // namespace pelorin::base
