/*
 * Loads an input whole into memory and parses it as JSON. ReadInput bounds the size, and
 * ParseInput has PositionOf turn the byte offset of a parse error into a line and column. Failure
 * texts begin with the input's name.
 */
#include "explain/inputs.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "json/utf8.h"

namespace marrick::explain {

std::string InputName(const std::string& path) {
  return path == "-" ? "<stdin>" : path;
}

Result<std::string> ReadInput(const std::string& path) {
  const std::string name = InputName(path);
  std::FILE* file = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  if (file == nullptr) return Fail(fmt::format("{}: {}", name, std::strerror(errno)));
  std::string text;
  char buffer[1 << 16];
  size_t n;
  // One byte beyond the bound tells a file at the bound from a longer one.
  while (text.size() <= kMaxInputBytes && (n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    text.append(buffer, n);
  }
  // fread returns 0 both at the end of the file and on an error; only ferror tells them apart.
  const bool failed = std::ferror(file) != 0;
  // Saved now because fclose may change errno.
  const int error = errno;
  if (file != stdin) std::fclose(file);
  if (failed) return Fail(fmt::format("{}: {}", name, std::strerror(error)));
  if (text.size() > kMaxInputBytes) {
    return Fail(fmt::format("{}: longer than {} MiB", name, kMaxInputBytes >> 20));
  }
  return text;
}

TextPosition PositionOf(std::string_view text, size_t offset) {
  TextPosition at;
  size_t line_start = 0;
  offset = std::min(offset, text.size());
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++at.line;
      line_start = i + 1;
    }
  }
  for (size_t i = line_start; i < offset;) {
    i += std::max(json::DecodeUtf8(text.substr(i)).length, 1);
    ++at.column;
  }
  return at;
}

Result<json::Value> ParseInput(std::string_view name, std::string_view text) {
  size_t offset = 0;
  auto value = json::Parse(text, &offset);
  if (!value) {
    const TextPosition at = PositionOf(text, offset);
    return Fail(fmt::format("{}:{}:{}: {}", name, at.line, at.column, value.error().text()));
  }
  return value;
}

}  // namespace marrick::explain
