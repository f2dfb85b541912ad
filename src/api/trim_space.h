#pragma once

#include <string_view>

namespace marrick::api {

// s without leading and trailing white space: the ASCII blanks (space, \t, \n, \v, \f, \r)
// and the Unicode spaces U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000 in UTF-8. Error texts made from response bodies are trimmed this way.
std::string_view TrimSpace(std::string_view s);

}  // namespace marrick::api
