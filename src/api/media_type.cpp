/*
 * Decides whether a Content-Type names JSON by cutting the parameters, lowercasing and trimming
 * the rest, then testing the two sides of the slash.
 */
#include "api/media_type.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace marrick::api {

bool IsJsonMediaType(std::string_view content_type) {
  std::string type(content_type.substr(0, content_type.find(';')));
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto first = type.find_first_not_of(" \t");
  const auto last = type.find_last_not_of(" \t");
  if (first == std::string::npos) return false;
  std::string_view media = std::string_view(type).substr(first, last - first + 1);
  const size_t slash = media.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view top = media.substr(0, slash);
  std::string_view sub = media.substr(slash + 1);
  if (top != "application" && top != "text") return false;
  // The size test refuses a bare "+json". "Application/Problem+JSON; charset=utf-8" arrives here
  // as "problem+json" and passes.
  return sub == "json" || (sub.size() > 5 && sub.ends_with("+json")) || sub.starts_with("json-");
}

}  // namespace marrick::api
