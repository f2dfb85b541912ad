#pragma once

// Evaluation of one configuration string: script fragments first ({#expr#}, <js>expr</js>),
// then variable fragments (${path}, {{path}}). A string that is exactly one fragment
// becomes the fragment's value with its own kind; a fragment inside a longer text is
// replaced by its value's text.

#include <string_view>

#include "errors/error.h"
#include "flow/context.h"
#include "json/json.h"

namespace marrick::flow {

// Evaluates `templateStr` completely. `variables` is the job's parsed process variables.
// The first failing fragment's error is returned unchanged; a text that would grow beyond
// kMaxEvaluatedBytes (fragment_patterns.h) fails with EvaluatedTooLong(), one with more
// than kMaxFragments distinct script or variable fragments with TooManyFragments(), before
// anything is evaluated. ctx.observer, when set, is told of each fragment evaluated.
[[nodiscard]] Result<json::Value> TemplateParse(const Context& ctx, std::string_view templateStr,
                                                const json::Value& variables);

// Replaces the variable and template fragments of `templateStr`. When both notations hold
// the same path, only the template notation is replaced. Distinct fragments are replaced
// one after the other in the order in which they first appear, each in the text that the
// previous replacements left.
[[nodiscard]] Result<json::Value> TemplateVariable(const Context& ctx, std::string_view templateStr,
                                                   const json::Value& variables);

}  // namespace marrick::flow
