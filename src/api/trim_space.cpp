/*
 * Trims white space from both ends of UTF-8 text without copying; the result views the caller's
 * bytes. TrimSpace steps forward with SpaceAt and backward with SpaceBefore, which tries SpaceAt
 * at each possible width. Truncated or malformed sequences count as text and stop the trimming.
 */
#include "api/trim_space.h"

#include <cstddef>

namespace marrick::api {

namespace {

bool IsSpaceCodePoint(char32_t c) {
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool IsAsciiSpace(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// The length of the white space that starts s at `at`, 0 when none does.
size_t SpaceAt(std::string_view s, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (IsAsciiSpace(byte(at))) return 1;
  if (at + 1 < s.size() && byte(at) >= 0xC2 && byte(at) <= 0xDF) {
    // C2 A0 decodes to 2 << 6 | 0x20 = 0xA0, a space.
    char32_t c = (char32_t{byte(at)} & 0x1F) << 6 | (byte(at + 1) & 0x3F);
    return (byte(at + 1) & 0xC0) == 0x80 && IsSpaceCodePoint(c) ? 2 : 0;
  }
  // These three lead bytes cover U+1000 to U+3FFF, which holds every listed space above U+00A0.
  if (at + 2 < s.size() && (byte(at) == 0xE1 || byte(at) == 0xE2 || byte(at) == 0xE3)) {
    if ((byte(at + 1) & 0xC0) != 0x80 || (byte(at + 2) & 0xC0) != 0x80) return 0;
    char32_t c = (char32_t{byte(at)} & 0x0F) << 12 | (char32_t{byte(at + 1)} & 0x3F) << 6 |
                 (byte(at + 2) & 0x3F);
    return IsSpaceCodePoint(c) ? 3 : 0;
  }
  return 0;
}

// The length of the white space that ends s[0, end), 0 when none does.
size_t SpaceBefore(std::string_view s, size_t end) {
  for (size_t width = 1; width <= 3 && width <= end; ++width) {
    // The width must match exactly, so a stray 0x85 continuation byte is not taken for U+0085.
    if (SpaceAt(s, end - width) == width) return width;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t n = SpaceAt(s, begin);
    if (n == 0) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t n = SpaceBefore(s.substr(0, end), end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

}  // namespace marrick::api
