#include "flow/template_script.h"

#include <fmt/format.h>

#include <string>
#include <unordered_map>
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
  // Sorted once at the end: setting members one by one in the order of the body would
  // take time quadratic in their number. A path written twice is looked up twice and keeps
  // its last value.
  std::vector<json::Object::Member> members;
  std::unordered_map<std::string_view, size_t> index;
  for (std::string_view path : params) {
    auto result = GetVariableVal(ctx, path, variables);
    if (!result) return Fail(result.error());
    auto [it, inserted] = index.try_emplace(path, members.size());
    if (inserted) {
      members.emplace_back(std::string(path), std::move(*result).WholeValue());
    } else {
      members[it->second].second = std::move(*result).WholeValue();
    }
  }
  if (ctx.scripts == nullptr) return Fail("脚本执行错误,script engine not configured");
  return ctx.scripts->DoScript(fmt::format("function handler(c) {{ return {} }}", script_body),
                               json::Value(json::Object::FromUnsorted(std::move(members))));
}

}  // namespace marrick::flow
