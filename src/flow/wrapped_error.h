#pragma once

#include <string>

#include "errors/error.h"

namespace marrick::flow {

// An error of the flow language that carries `cause` inside its own `text` (the texts of
// the language, such as "替换模版[...]数据错误,<cause>"). The text is all a job's failure
// shows; the kind is kept only where it says something about the whole resolution: a
// cause cut short by the stop (kCanceled) makes the resolution cut short too, which the
// delay worker tells apart from a real failure. Other kinds describe the inner operation
// alone (a nil Redis reply for a token is not a missing job record) and are dropped, so
// that no caller misreads a wrapped error by its kind.
inline Error Wrapped(std::string text, const Error& cause) {
  return Error(std::move(text),
               cause.Is(ErrorKind::kCanceled) ? ErrorKind::kCanceled : ErrorKind::kGeneric);
}

}  // namespace marrick::flow
