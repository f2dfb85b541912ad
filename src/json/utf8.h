#pragma once

#include <string>
#include <string_view>

namespace marrick::json {

// One UTF-8 sequence as read from the start of a text.
struct CodePoint {
  char32_t value;
  int length;  // bytes it takes; 0 marks a byte that begins no valid sequence (value = the byte)
};

// Decodes the UTF-8 sequence at the start of s (s not empty). Overlong forms, surrogates,
// values above U+10FFFF and truncated sequences are invalid.
CodePoint DecodeUtf8(std::string_view s);

// Appends the UTF-8 encoding of a code point.
void AppendUtf8(char32_t cp, std::string& out);

}  // namespace marrick::json
