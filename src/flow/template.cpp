/*
 * Evaluates a configuration string in two passes of the same shape: collect the distinct
 * fragments, evaluate each one, and splice its text into a working copy. TemplateParse does this
 * for scripts and hands the resulting text to TemplateVariable. Scripts have to go first, because
 * TemplateScript binds the variables inside a body itself; replacing them earlier would paste raw
 * text into the code.
 */
#include "flow/template.h"

#include <string>

#include "flow/fragment_observer.h"
#include "flow/fragment_patterns.h"
#include "flow/template_script.h"
#include "flow/variable_lookup.h"

namespace marrick::flow {

Result<json::Value> TemplateParse(const Context& ctx, std::string_view templateStr,
                                  const json::Value& variables) {
  if (!MayHoldFragment(templateStr)) return json::Value(templateStr);
  FragmentTable scripts;
  scripts.Collect(RegScripts(), TrimScriptSymbol, templateStr);
  scripts.Collect(RegJS(), TrimJsSymbol, templateStr);
  const auto& entries = scripts.entries();
  if (entries.empty()) return TemplateVariable(ctx, templateStr, variables);
  if (entries.size() > kMaxFragments) return Fail(TooManyFragments());

  std::string text(templateStr);
  for (const FragmentTable::Entry& entry : entries) {
    auto result = TemplateScript(ctx, entry.body, variables);
    if (!result) {
      TraceFailed(ctx, entry.fragment, result.error());
      return Fail(result.error());
    }
    TraceEvaluated(ctx, entry.fragment, result->exported);
    // Returns the value without a variable pass, so a "${path}" inside a script's string result
    // stays as it is here. The trace above must precede this move.
    if (entries.size() == 1 && templateStr == entry.fragment) return std::move(result->exported);
    auto replaced = ReplaceAllWithin(text, entry.fragment, result->text, kMaxEvaluatedBytes);
    if (!replaced) return Fail(replaced.error());
    text = std::move(*replaced);
  }
  // The scripts' texts take part in the variable replacement.
  return TemplateVariable(ctx, text, variables);
}

Result<json::Value> TemplateVariable(const Context& ctx, std::string_view templateStr,
                                     const json::Value& variables) {
  if (!MayHoldFragment(templateStr)) return json::Value(templateStr);
  FragmentTable params;
  params.Collect(Reg(), TrimSymbol, templateStr);
  params.Collect(RegTemplate(), TrimTemplateSymbol, templateStr);
  const auto& entries = params.entries();
  if (entries.size() > kMaxFragments) return Fail(TooManyFragments());

  std::string text(templateStr);
  for (const FragmentTable::Entry& entry : entries) {
    auto result = GetVariableVal(ctx, entry.body, variables);
    if (!result) {
      TraceFailed(ctx, entry.fragment, result.error());
      return Fail(result.error());
    }
    TraceEvaluated(ctx, entry.fragment, result->WholeValue());
    // With n = 7, "${n}" gives the value itself, while "id-${n}" goes on to the replacement and
    // gives the string "id-7".
    if (entries.size() == 1 && templateStr == entry.fragment) {
      return std::move(*result).WholeValue();
    }
    auto replaced = ReplaceAllWithin(text, entry.fragment, result->Text(), kMaxEvaluatedBytes);
    if (!replaced) return Fail(replaced.error());
    text = std::move(*replaced);
  }
  // Spliced text stays a string: "${a}${b}" with 1 and 2 gives "12", not a number.
  return json::Value(std::move(text));
}

}  // namespace marrick::flow
