#pragma once

#include <expected>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

namespace zelvo {

// An error value: a message and, optionally, the error that caused it.
class Error {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, Error cause)
        : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

    static Error from(const std::error_code& ec) { return Error(ec.message()); }
    // The C library's text for an errno value ("Permission denied").
    static Error from_errno(int code) { return from(std::error_code(code, std::generic_category())); }

    const std::string& message() const { return message_; }
    const Error* cause() const { return cause_.get(); }

    // Wraps this error as the cause of a new one with the given context line.
    Error context(std::string message) const& { return Error(std::move(message), *this); }
    Error context(std::string message) && { return Error(std::move(message), std::move(*this)); }

    // The report form: the message, then "Caused by:" with the chain of causes.
    std::string report() const;

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;  // shared: errors are copied freely, the chain is immutable
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(std::string message, Error cause) {
    return std::unexpected(Error(std::move(message), std::move(cause)));
}

}  // namespace zelvo
