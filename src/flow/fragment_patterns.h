#pragma once

// The fragment forms of the flow variable language:
//
//   variable   ${path}       Reg          TrimSymbol
//   template   {{path}}      RegTemplate  TrimTemplateSymbol
//   script     {#expr#}      RegScripts   TrimScriptSymbol
//   JS script  <js>expr</js> RegJS        TrimJsSymbol
//
// A body is the shortest non-empty run of characters up to the first closing delimiter,
// on one line. The patterns are compiled once and are safe to use from any thread.

#include <re2/re2.h>

#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace marrick::flow {

const re2::RE2& Reg();
const re2::RE2& RegTemplate();
const re2::RE2& RegScripts();
const re2::RE2& RegJS();

// Each returns s with its form's opening delimiter removed from the front, if there, and
// then its closing delimiter removed from the end, if there.
std::string_view TrimSymbol(std::string_view s);
std::string_view TrimTemplateSymbol(std::string_view s);
std::string_view TrimScriptSymbol(std::string_view s);
std::string_view TrimJsSymbol(std::string_view s);

// Every match of `pattern` in `text`, left to right, without overlap. The views point into
// `text`.
std::vector<std::string_view> FindAll(const re2::RE2& pattern, std::string_view text);

// False when `text` cannot hold a fragment of any form: a cheap test before the patterns.
bool MayHoldFragment(std::string_view text);

// Bodies collected from a text, each with the complete fragment collected for it last,
// listed in the order in which the bodies first appeared.
class FragmentTable {
 public:
  struct Entry {
    std::string_view body;
    std::string_view fragment;
  };

  void Collect(const re2::RE2& pattern, std::string_view (*trim)(std::string_view),
               std::string_view text);
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// `text` with every non-overlapping occurrence of `from` (not empty), scanning from the
// left, replaced by `to`.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);

// The longest text the evaluation of one string may produce. Replacements run on the text
// the previous ones left, so a value holding another fragment is multiplied by every later
// replacement: a few MB of variables can ask for hundreds of GB. 16 MiB is far beyond any
// configuration value a node uses and small enough for every handler routine to hold at
// once.
inline constexpr size_t kMaxEvaluatedBytes = size_t{16} << 20;

// ReplaceAll, refused with an error that names the limit when the result would be longer
// than `limit` bytes. The length is counted before anything is copied.
[[nodiscard]] Result<std::string> ReplaceAllWithin(std::string_view text, std::string_view from,
                                                   std::string_view to, size_t limit);

// The error of a string whose evaluation would exceed kMaxEvaluatedBytes.
Error EvaluatedTooLong();

// The most distinct fragments one string may hold in each of its two passes (script
// fragments, then variable fragments), and the most variable fragments one script body may
// hold (there every occurrence is looked up). Each distinct fragment is replaced in the
// whole text that the previous ones left, so the work grows with text x fragments: 10,000
// fragments in a 1 MiB text would copy 10 GB. Real configurations hold a handful per string.
inline constexpr size_t kMaxFragments = 1000;

// The errors of a string, and of a script body, with more than kMaxFragments fragments.
Error TooManyFragments();
Error TooManyScriptVariables();

}  // namespace marrick::flow
