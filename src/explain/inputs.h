#pragma once

// The two files `marrick explain` reads besides the configuration: the node's configuration
// and the process variables.

#include <cstddef>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "json/json.h"

namespace marrick::explain {

// The longest file read. The engine hands a job out in one gateway message of a few MiB;
// 16 MiB is far beyond any node configuration or set of variables.
inline constexpr size_t kMaxInputBytes = size_t{16} << 20;

// How a path is named in messages: "<stdin>" for "-".
std::string InputName(const std::string& path);

// The text of the file at `path`, or of standard input for "-". Fails with
// "<name>: <reason>", also for a file longer than kMaxInputBytes.
[[nodiscard]] Result<std::string> ReadInput(const std::string& path);

// A place in a text, both counted from 1. Columns count characters (UTF-8 sequences, or
// single bytes that are not valid UTF-8), not bytes.
struct TextPosition {
  size_t line = 1;
  size_t column = 1;
};
TextPosition PositionOf(std::string_view text, size_t offset);

// `text` read as JSON. Fails with "<name>:<line>:<column>: <the reader's error>".
[[nodiscard]] Result<json::Value> ParseInput(std::string_view name, std::string_view text);

}  // namespace marrick::explain
