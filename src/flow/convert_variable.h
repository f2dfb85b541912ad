#pragma once

#include <string_view>

#include "errors/error.h"
#include "flow/context.h"
#include "json/json.h"

namespace marrick::flow {

// Resolves a node configuration: every string in it, at any depth of objects and arrays,
// is evaluated with TemplateParse, and "@#$" becomes "$" in member names and in string
// results. A value that a whole-string fragment produced is not walked again. Other
// values come back unchanged. The first failing string ends the walk with
// "替换模版[<string>]数据错误,<cause>"; so does the string whose result takes the evaluated
// strings of the configuration beyond 64 MiB in all.
//
// `variables` is the job's process variables, parsed. Passing a std::string or a literal
// does not compile (ambiguous): say std::string_view for JSON text.
[[nodiscard]] Result<json::Value> ConvertVariable(const Context& ctx, const json::Value& variables,
                                                  json::Value config);

// The same with the process variables as JSON text, parsed once here for every look-up of
// the walk. Text that is not valid JSON holds no variables.
[[nodiscard]] Result<json::Value> ConvertVariable(const Context& ctx, std::string_view variables,
                                                  json::Value config);

}  // namespace marrick::flow
