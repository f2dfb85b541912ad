#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace marrick {

struct ResponseError;

// What a caller may need to tell apart without comparing texts. Everything that is
// not one of the special kinds is kGeneric.
enum class ErrorKind {
  kGeneric,
  kRedisNil,          // the key or field does not exist ("redis: nil")
  kDeadlineExceeded,  // a deadline or time limit ran out
  kCanceled,          // the operation was cancelled (shutdown)
  kUnavailable,       // the peer could not be reached; retrying later may succeed
  kResourceExhausted,  // the peer is overloaded (back-pressure); retrying later may succeed
  kNotFound,           // the peer does not know the thing asked about (a finished job)
  kUnimplemented,      // the peer does not offer the call at all (an older version)
};

// An error value: the text that the service reports, plus a kind for the few places that
// branch on what went wrong. Errors are values, cheap to copy, never thrown.
class Error {
 public:
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kGeneric)
      : text_(std::move(text)), kind_(kind) {}

  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }
  bool Is(ErrorKind kind) const { return kind_ == kind; }

  // The ResponseError this error was made from, if any. Predefined response errors are
  // shared values: `err.response() == &ErrNotFound()` tells whether err is that one.
  const ResponseError* response() const { return response_.get(); }

 private:
  friend struct ResponseError;
  std::string text_;
  ErrorKind kind_;
  std::shared_ptr<const ResponseError> response_;
};

template <class T>
using Result = std::expected<T, Error>;

// The result of an operation that yields nothing but success or an error.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text, ErrorKind kind = ErrorKind::kGeneric) {
  return std::unexpected<Error>(Error(std::move(text), kind));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// An error made from a text exactly as given: no formatting is applied to it.
inline Error New(std::string_view text) { return Error(std::string(text)); }

}  // namespace marrick
