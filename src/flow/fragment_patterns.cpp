#include "flow/fragment_patterns.h"

#include <fmt/format.h>

#include <unordered_map>

#include "flow/fragment_observer.h"

namespace marrick::flow {
namespace {

// Latin-1 mode makes "." match any single byte but the line feed. The delimiters are
// ASCII and a UTF-8 sequence never contains an ASCII byte, so on valid UTF-8 this finds
// exactly what character-wise matching finds, and a byte that is not valid UTF-8 still
// counts as one character of a body instead of ending the match.
re2::RE2::Options patternOptions() {
  re2::RE2::Options options;
  options.set_encoding(re2::RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return options;
}

const re2::RE2& compiled(const char* pattern) {
  // Leaked on purpose: patterns outlive every thread that may still match at exit.
  auto* re = new re2::RE2(pattern, patternOptions());
  return *re;
}

std::string_view trim(std::string_view s, std::string_view open, std::string_view close) {
  if (s.starts_with(open)) s.remove_prefix(open.size());
  if (s.ends_with(close)) s.remove_suffix(close.size());
  return s;
}

}  // namespace

const re2::RE2& Reg() {
  static const re2::RE2& re = compiled(R"(\$\{(.+?)\})");
  return re;
}
const re2::RE2& RegTemplate() {
  static const re2::RE2& re = compiled(R"(\{\{(.+?)\}\})");
  return re;
}
const re2::RE2& RegScripts() {
  static const re2::RE2& re = compiled(R"(\{#(.+?)#\})");
  return re;
}
const re2::RE2& RegJS() {
  static const re2::RE2& re = compiled(R"(<js>(.+?)</js>)");
  return re;
}

std::string_view TrimSymbol(std::string_view s) {
  return trim(s, "${", "}");
}
std::string_view TrimTemplateSymbol(std::string_view s) {
  return trim(s, "{{", "}}");
}
std::string_view TrimScriptSymbol(std::string_view s) {
  return trim(s, "{#", "#}");
}
std::string_view TrimJsSymbol(std::string_view s) {
  return trim(s, "<js>", "</js>");
}

std::vector<std::string_view> FindAll(const re2::RE2& pattern, std::string_view text) {
  std::vector<std::string_view> matches;
  re2::StringPiece whole;
  size_t pos = 0;
  // Every pattern needs at least one character, so each match moves pos forward.
  while (pos < text.size() &&
         pattern.Match(text, pos, text.size(), re2::RE2::UNANCHORED, &whole, 1)) {
    matches.emplace_back(whole.data(), whole.size());
    pos = static_cast<size_t>(whole.data() - text.data()) + whole.size();
  }
  return matches;
}

bool MayHoldFragment(std::string_view text) {
  return text.find('{') != std::string_view::npos || text.find("<js>") != std::string_view::npos;
}

void FragmentTable::Collect(const re2::RE2& pattern, std::string_view (*trim)(std::string_view),
                            std::string_view text) {
  std::vector<std::string_view> matches = FindAll(pattern, text);
  if (matches.empty()) return;
  // Few fragments are the rule; the index keeps many of them linear.
  std::unordered_map<std::string_view, size_t> index;
  for (size_t i = 0; i < entries_.size(); ++i) index.emplace(entries_[i].body, i);
  for (std::string_view match : matches) {
    std::string_view body = trim(match);
    auto [it, inserted] = index.emplace(body, entries_.size());
    if (inserted) {
      entries_.push_back({body, match});
    } else {
      entries_[it->second].fragment = match;
    }
  }
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (size_t hit; (hit = text.find(from, pos)) != std::string_view::npos;
       pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out.append(to);
  }
  out.append(text, pos);
  return out;
}

Result<std::string> ReplaceAllWithin(std::string_view text, std::string_view from,
                                     std::string_view to, size_t limit) {
  if (text.size() > limit) return Fail(EvaluatedTooLong());
  if (to.size() > from.size()) {
    const size_t growth = to.size() - from.size();
    size_t room = limit - text.size();
    for (size_t hit = text.find(from); hit != std::string_view::npos;
         hit = text.find(from, hit + from.size())) {
      if (room < growth) return Fail(EvaluatedTooLong());
      room -= growth;
    }
  }
  return ReplaceAll(text, from, to);
}

Error EvaluatedTooLong() {
  return Error(
      fmt::format("the evaluated text would be longer than {} MiB", kMaxEvaluatedBytes >> 20));
}

Error TooManyFragments() {
  return Error(fmt::format("the string holds more than {} distinct fragments", kMaxFragments));
}

Error TooManyScriptVariables() {
  return Error(fmt::format("the script holds more than {} variable fragments", kMaxFragments));
}

std::string_view NotationName(Notation notation) {
  switch (notation) {
    case Notation::kVariable:
      return "${}";
    case Notation::kTemplate:
      return "{{}}";
    case Notation::kScript:
      return "{##}";
    case Notation::kJs:
      return "<js></js>";
  }
  return "";
}

Notation NotationOf(std::string_view fragment) {
  if (fragment.starts_with("${")) return Notation::kVariable;
  if (fragment.starts_with("{{")) return Notation::kTemplate;
  if (fragment.starts_with("{#")) return Notation::kScript;
  return Notation::kJs;
}

}  // namespace marrick::flow
