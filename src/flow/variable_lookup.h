#pragma once

// Looking variable paths up: in the job's process variables first, then among the extra
// variables of the flow language (the current time, project system variables and fields of
// referenced platform records).

#include <string_view>

#include "errors/error.h"
#include "flow/context.h"
#include "flow/path_result.h"
#include "json/json.h"

namespace marrick::flow {

// Looks `param` up in `variables` (the job's process variables, parsed once per job); a
// path that is not there and contains "#$" is resolved by FindExtra. A process variable
// therefore always wins over an extra variable of the same path.
[[nodiscard]] Result<PathResult> GetVariableVal(const Context& ctx, std::string_view param,
                                                const json::Value& variables);

// Resolves an extra variable:
//   "#$time" / "#$time,date"      the local date and time / date, from ctx.clock
//   "#$systemVariable.<uid>"      the value of the project's system variable <uid>
//   "<ref>.<path>"                <path> in the record that the reference object <ref>
//                                 ({"id": ..., "_tableName": ...}) in `variables` names
// Every platform call names the project of the variable "#project" and is made once per
// look-up; nothing is cached.
[[nodiscard]] Result<PathResult> FindExtra(const Context& ctx, std::string_view param,
                                           const json::Value& variables);

}  // namespace marrick::flow
