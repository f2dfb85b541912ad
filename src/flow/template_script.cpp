#include "flow/template_script.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "flow/fragment_patterns.h"
#include "flow/variable_lookup.h"

namespace marrick::flow {

Result<ScriptValue> TemplateScript(const Context& ctx, std::string_view templateStr,
                                   const json::Value& variables) {
  std::string script_body(templateStr);
  std::vector<std::string_view> params;
  // Both notations are searched in the body as written; the replacements of the first
  // pass do not hide template fragments from the second.
  auto reference = [&](const re2::RE2& pattern, std::string_view (*trim)(std::string_view)) {
    for (std::string_view match : FindAll(pattern, templateStr)) {
      std::string_view path = trim(match);
      params.push_back(path);
      script_body = ReplaceAll(script_body, match, fmt::format("c[\"{}\"]", path));
    }
  };
  reference(Reg(), TrimSymbol);
  reference(RegTemplate(), TrimTemplateSymbol);

  if (params.empty()) return ScriptValue{json::Value(templateStr), std::string(templateStr)};
  json::Object argument;
  for (std::string_view path : params) {
    auto result = GetVariableVal(ctx, path, variables);
    if (!result) return Fail(result.error());
    argument.Set(std::string(path), std::move(*result).WholeValue());
  }
  if (ctx.scripts == nullptr) return Fail("脚本执行错误,script engine not configured");
  return ctx.scripts->DoScript(fmt::format("function handler(c) {{ return {} }}", script_body),
                               json::Value(std::move(argument)));
}

}  // namespace marrick::flow
