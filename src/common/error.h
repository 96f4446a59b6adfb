// Errors as values: one plain-language sentence, an optional cause and an
// optional system error number. Every fallible operation returns Result<T>.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace veltrano {

// What kind of failure an error is, for callers that act on it: decided
// where the system's error is mapped, so that no caller reads a message.
enum class ErrorKind {
    other,
    notFound,  // no such file, device, process or entry
    exists,    // already there
    inUse,     // an address or resource held by someone else
    denied,    // no permission
    timedOut,
    invalid,      // the input itself is wrong (a bad value, a malformed request)
    unavailable,  // not there yet or not now: a part not set up, a service down, no display, not in
                  // this build
    tooBig,       // larger than the device or the message limit takes (EMSGSIZE)
};

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}

    // An error that carries the operating system's error number (errno on
    // Linux, GetLastError/WSAGetLastError on Windows) next to its sentence.
    // Its kind follows from the number.
    [[nodiscard]] static Error withErrno(std::string message, int errnum);
    // An error of a kind the program itself decides (no system number).
    [[nodiscard]] static Error ofKind(ErrorKind kind, std::string message);

    // The "%w" form: `prefix` followed by the cause's message, the cause kept
    // so that callers can still ask for its system error number.
    [[nodiscard]] static Error wrap(std::string_view prefix, const Error& cause);
    // The same with text after the cause: prefix + cause + suffix.
    [[nodiscard]] static Error wrap(std::string_view prefix, const Error& cause,
                                    std::string_view suffix);

    [[nodiscard]] const std::string& message() const { return message_; }
    // The nearest system error number in the chain of causes, if any.
    [[nodiscard]] std::optional<int> sysErrno() const;
    [[nodiscard]] const Error* cause() const { return cause_.get(); }
    // The nearest kind other than `other` in the chain of causes.
    [[nodiscard]] ErrorKind kind() const;

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
    std::optional<int> errno_;
    ErrorKind kind_ = ErrorKind::other;
};

template <class T = void>
using Result = std::expected<T, Error>;

// Shorthand for the failing side of a Result.
[[nodiscard]] inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error(std::move(message)));
}
[[nodiscard]] inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
    return std::unexpected(Error::ofKind(kind, std::move(message)));
}
[[nodiscard]] inline std::unexpected<Error> fail(Error error) {
    return std::unexpected(std::move(error));
}

// An Error from the current errno, as "<what>: <strerror text>".
[[nodiscard]] Error errnoError(std::string_view what, int errnum);

}  // namespace veltrano
