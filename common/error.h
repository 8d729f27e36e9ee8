#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace common {

// An error value: a message and, optionally, the error it was caused by. Its
// text is the message followed by ": " and the cause's text, so context reads
// left to right from the outermost caller to the platform's own wording.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // Adds context to a cause, keeping the cause (the "%w" of a format).
  Error(std::string context, Error cause)
      : message_(std::move(context)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  [[nodiscard]] std::string text() const {
    return cause_ ? message_ + ": " + cause_->text() : message_;
  }
  [[nodiscard]] const std::string& message() const { return message_; }
  [[nodiscard]] const Error* cause() const { return cause_.get(); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// The result of an operation that yields nothing: none on success.
using Status = std::optional<Error>;

// The result of an operation that yields a value or fails.
template <class T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> fail(Error err) { return tl::unexpected<Error>(std::move(err)); }

// An error from a failed system call, worded as "what path: reason" with the
// platform's own text for errno.
[[nodiscard]] Error sysError(std::string_view what, std::string_view path, int errnum);
[[nodiscard]] Error sysError(std::string_view what, int errnum);

}  // namespace common
