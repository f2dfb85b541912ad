#include <fmt/format.h>

#include <algorithm>

#include "logging/line_format.h"
#include "shell/config_formats.h"

namespace marrick::shell {

namespace {

// A dotted key nests one section per part; the tree is later walked recursively, so a key
// of a million dots would overflow the stack. No configuration nests more than a few.
constexpr int kMaxKeyDepth = 64;

std::string_view Trim(std::string_view s) {
  const size_t first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

}  // namespace

Result<json::Value> ParseKeyValueLines(std::string_view text) {
  json::Value root{json::Object()};
  int number = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++number;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = Trim(line);
    if (line.empty() || line.starts_with('#')) continue;
    if (line.starts_with("export ")) line = Trim(line.substr(7));

    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      return Fail(fmt::format("line {}: {} is not KEY=VALUE", number, logging::Quote(line)));
    }
    const std::string_view key = Trim(line.substr(0, equals));
    std::string_view value = Trim(line.substr(equals + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }

    if (std::count(key.begin(), key.end(), '.') >= kMaxKeyDepth) {
      return Fail(fmt::format("line {}: key nests deeper than {} levels", number, kMaxKeyDepth));
    }
    // Walk the dotted key down the tree, making sections as needed.
    json::Value* node = &root;
    std::string_view rest = key;
    for (;;) {
      const size_t dot = rest.find('.');
      const std::string_view part = rest.substr(0, dot);
      if (part.empty()) {
        return Fail(fmt::format("line {}: key {} has an empty part", number, logging::Quote(key)));
      }
      if (!node->IsObject()) {
        return Fail(fmt::format("line {}: key {} is inside a key that has a value", number,
                                logging::Quote(key)));
      }
      // Sections match regardless of letter case, as the decoding does: LOG.LEVEL and
      // Log.Output both land in one section.
      json::Value* found = nullptr;
      for (auto& [name, member] : node->AsObject()) {
        if (json::EqualFold(name, part)) found = &member;
      }
      json::Value& child = found != nullptr ? *found : node->AsObject()[part];
      if (dot == std::string_view::npos) {
        if (child.IsObject()) {
          return Fail(
              fmt::format("line {}: key {} already holds keys", number, logging::Quote(key)));
        }
        child = json::Value(value);
        break;
      }
      if (child.IsNull()) child = json::Value(json::Object());
      node = &child;
      rest.remove_prefix(dot + 1);
    }
  }
  return root;
}

}  // namespace marrick::shell
