#pragma once

#include <string_view>

#include "errors/error.h"
#include "flow/context.h"
#include "flow/script/script_engine.h"
#include "json/json.h"

namespace marrick::flow {

// Evaluates the body of a script fragment. Each variable fragment in it (${path},
// {{path}}) becomes the argument reference c["path"] (the path inserted as written) and
// is looked up once per occurrence into the argument object c, one member per distinct
// path. A body that names no variable is not run: it is returned as a string. Otherwise
// "function handler(c) { return <body> }" runs on ctx.scripts, whose errors, like those
// of the look-ups, are returned unchanged. A body with more than kMaxFragments variable
// fragments fails with TooManyScriptVariables() before any look-up. ctx.observer, when
// set, is told of each look-up.
[[nodiscard]] Result<ScriptValue> TemplateScript(const Context& ctx, std::string_view templateStr,
                                                 const json::Value& variables);

}  // namespace marrick::flow
