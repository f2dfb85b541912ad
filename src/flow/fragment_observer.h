#pragma once

// Tracing of an evaluation: which fragments a resolution evaluated, in what order, and what
// each stood for. The service runs without an observer; `marrick explain` shows the trace.

#include <string_view>

#include "errors/error.h"
#include "flow/context.h"
#include "json/json.h"

namespace marrick::flow {

// The four fragment forms as a trace names them.
enum class Notation { kVariable, kTemplate, kScript, kJs };

// "${}", "{{}}", "{##}" or "<js></js>".
std::string_view NotationName(Notation notation);

// The notation of a complete fragment text, read from its opening delimiter.
Notation NotationOf(std::string_view fragment);

// Told of every fragment a resolution evaluates, in the order of evaluation: in a string,
// its script fragments and then its variable fragments (each distinct fragment once, as it
// is replaced); inside a script body, each variable fragment as it is looked up (every
// occurrence), before the script runs. A failure inside a script body is told twice: for
// the variable, then for the script that it fails. Called on the resolving thread; the
// views and values live only during the call. Must not throw.
class FragmentObserver {
 public:
  virtual ~FragmentObserver() = default;
  // `fragment` is the complete text as written, delimiters included; `value` what it stands
  // for as a whole (the variable's value, the script's exported value, a script body that
  // was not run as text).
  virtual void Evaluated(Notation notation, std::string_view fragment,
                         const json::Value& value) = 0;
  // The fragment failed with `error`, which ends the evaluation of its string.
  virtual void Failed(Notation notation, std::string_view fragment, const Error& error) = 0;
};

// Tell ctx.observer, if there is one.
inline void TraceEvaluated(const Context& ctx, std::string_view fragment,
                           const json::Value& value) {
  if (ctx.observer != nullptr) ctx.observer->Evaluated(NotationOf(fragment), fragment, value);
}
inline void TraceFailed(const Context& ctx, std::string_view fragment, const Error& error) {
  if (ctx.observer != nullptr) ctx.observer->Failed(NotationOf(fragment), fragment, error);
}

}  // namespace marrick::flow
