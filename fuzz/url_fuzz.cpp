// The URL rule. A path that passes the segment check holds no segment that a client, proxy
// or server would resolve as "." or "..", also once a ";..." parameter suffix is removed (the
// path goes out percent-encoded, so the server decodes it back to exactly these bytes);
// escaping keeps only the allowed bytes and decodes back to the input.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/url.h"
#include "fuzz_check.h"

using namespace marrick;

namespace {

std::string Unescape(std::string_view s, bool plus_is_blank) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else if (plus_is_blank && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool Unreserved(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' ||
         c == '~';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  std::string path = api::PathEscape(input);
  for (char c : path) {
    FUZZ_CHECK(Unreserved(c) || c == '%' || std::string_view("$&+,/:;=@").find(c) !=
                                                 std::string_view::npos);
  }
  FUZZ_CHECK(Unescape(path, false) == input);
  std::string query = api::QueryEscape(input);
  for (char c : query) FUZZ_CHECK(Unreserved(c) || c == '%' || c == '+');
  FUZZ_CHECK(Unescape(query, true) == input);

  if (api::CheckPathSegments(input)) {
    // What a server may make of each segment: cut at a ";".
    size_t start = 0;
    while (start <= input.size()) {
      size_t end = input.find('/', start);
      if (end == std::string_view::npos) end = input.size();
      std::string_view segment = input.substr(start, end - start);
      segment = segment.substr(0, segment.find(';'));
      FUZZ_CHECK(segment != "." && segment != "..", "segment of %s\n", std::string(input).c_str());
      start = end + 1;
    }
  }
  return 0;
}
