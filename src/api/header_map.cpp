/*
 * Finds, replaces and validates entries of a header map whose keys differ by exact spelling, so
 * one header may sit in it several times until SetHeader folds the spellings together.
 */
#include "api/header_map.h"

#include <fmt/format.h>

#include <algorithm>

#include "json/value.h"

namespace marrick::api {

namespace {

bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

const std::string* FindHeader(const Headers& headers, std::string_view name) {
  if (auto it = headers.find(std::string(name)); it != headers.end()) return &it->second;
  for (const auto& [key, value] : headers) {
    if (json::EqualFold(key, name)) return &value;
  }
  return nullptr;
}

void SetHeader(Headers& headers, std::string_view name, std::string value) {
  // An entry spelled exactly like name survives this pass and is overwritten below. With
  // "content-type" stored, setting "Content-Type" erases the old key first, leaving one entry.
  std::erase_if(headers, [&](const auto& entry) {
    return entry.first != name && json::EqualFold(entry.first, name);
  });
  headers[std::string(name)] = std::move(value);
}

Status CheckHeaders(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (name.empty() ||
        !std::all_of(name.begin(), name.end(), [](unsigned char c) { return IsTokenChar(c); })) {
      return Fail(fmt::format("invalid header field name \"{}\"", name));
    }
    // The explicit length 3 keeps the NUL in the search set; a view built from the bare literal
    // would stop before it.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Fail(fmt::format("invalid header field value for \"{}\"", name));
    }
  }
  return {};
}

}  // namespace marrick::api
