#include "flow/template_script.h"

#include <fmt/format.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "flow/fragment_observer.h"
#include "flow/fragment_patterns.h"
#include "flow/variable_lookup.h"

namespace marrick::flow {

Result<ScriptValue> TemplateScript(const Context& ctx, std::string_view templateStr,
                                   const json::Value& variables) {
  // The variable fragments of the body as written: those of the variable notation, then
  // those of the template notation. Both are searched in the body itself, so replacing the
  // first kind does not hide fragments of the second.
  std::vector<std::string_view> fragments = FindAll(Reg(), templateStr);
  const size_t variable_notation = fragments.size();
  for (std::string_view match : FindAll(RegTemplate(), templateStr)) fragments.push_back(match);
  if (fragments.size() > kMaxFragments) return Fail(TooManyScriptVariables());
  auto pathOf = [&](size_t i) {
    return i < variable_notation ? TrimSymbol(fragments[i]) : TrimTemplateSymbol(fragments[i]);
  };

  if (fragments.empty()) return ScriptValue{json::Value(templateStr), std::string(templateStr)};
  std::string script_body(templateStr);
  for (size_t i = 0; i < fragments.size(); ++i) {
    script_body = ReplaceAll(script_body, fragments[i], fmt::format("c[\"{}\"]", pathOf(i)));
  }
  // Sorted once at the end: setting members one by one in the order of the body would
  // take time quadratic in their number. A path written twice is looked up twice and keeps
  // its last value.
  std::vector<json::Object::Member> members;
  std::unordered_map<std::string_view, size_t> index;
  for (size_t i = 0; i < fragments.size(); ++i) {
    const std::string_view path = pathOf(i);
    auto result = GetVariableVal(ctx, path, variables);
    if (!result) {
      TraceFailed(ctx, fragments[i], result.error());
      return Fail(result.error());
    }
    TraceEvaluated(ctx, fragments[i], result->WholeValue());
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
