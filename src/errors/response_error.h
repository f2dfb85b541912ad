#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>

#include "errors/error.h"

namespace marrick {

// An application error with its code and the HTTP status a server answers with. Values are
// immutable once made; the predefined ones below are shared by the whole process and are
// told apart by identity (Error::response()).
struct ResponseError {
  int Code = 0;
  std::string Message;
  int StatusCode = 0;
  std::optional<Error> ERR;  // when present, its text is the text of the whole error
  std::string Key;

  // The text of ERR when present, else Message.
  std::string Text() const { return ERR ? ERR->text() : Message; }

  // This value as an Error that points back at it.
  static Error AsError(std::shared_ptr<const ResponseError> response);
};

// A new ResponseError with the message formatted from fmt and args.
template <class... Args>
Error NewResponse(int code, int status_code, fmt::format_string<Args...> msg, Args&&... args) {
  auto response = std::make_shared<const ResponseError>(ResponseError{
      .Code = code,
      .Message = fmt::format(msg, std::forward<Args>(args)...),
      .StatusCode = status_code});
  return ResponseError::AsError(std::move(response));
}

template <class... Args>
Error New400Response(fmt::format_string<Args...> msg, Args&&... args) {
  return NewResponse(400, 400, msg, std::forward<Args>(args)...);
}

// The predefined errors; each call returns the same shared value.
const Error& ErrBadRequest();
const Error& ErrInvalidParent();
const Error& ErrNotAllowDeleteWithChild();
const Error& ErrNotAllowDelete();
const Error& ErrInvalidUserName();
const Error& ErrInvalidPassword();
const Error& ErrInvalidUser();
const Error& ErrUserDisable();
const Error& ErrNoPerm();
const Error& ErrInvalidToken();
const Error& ErrNotToken();
const Error& ErrNotFound();
const Error& ErrMethodNotAllow();
const Error& ErrTooManyRequests();
const Error& ErrInternalServer();

}  // namespace marrick
