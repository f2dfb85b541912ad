/*
 * Builds request URLs and checks their paths. URL::String escapes the path itself but appends
 * raw_query as it stands, so parameters must be encoded beforehand, as EncodeParams does.
 * CheckPathSegments is separate: String does not call it, so a caller has to run it on the
 * unencoded path before sending.
 */
#include "api/url.h"

#include <fmt/format.h>

namespace marrick::api {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// "?", "#" and "%" are not kept, so an id can't open a query, and "%2e" goes out as "%252e".
bool KeptInPath(unsigned char c) {
  if (IsUnreserved(c)) return true;
  switch (c) {
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

void AppendEscaped(unsigned char c, std::string& out) {
  out += '%';
  // Needs the unsigned byte: 0xE4 gives index 14, then 4, hence "%E4".
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

}  // namespace

std::string PathEscape(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (KeptInPath(c)) {
      out += static_cast<char>(c);
    } else {
      AppendEscaped(c, out);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (IsUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendEscaped(c, out);
    }
  }
  return out;
}

std::string EncodeParams(const Params& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    // Every pair adds at least "=", so out is empty only before the first.
    if (!out.empty()) out += '&';
    out += QueryEscape(name);
    out += '=';
    out += QueryEscape(value);
  }
  return out;
}

std::string URL::String() const {
  std::string out = scheme + "://" + host;
  if (!path.starts_with('/')) out += '/';
  out += PathEscape(path);
  if (!raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  return out;
}

Status CheckPathSegments(std::string_view path) {
  size_t start = 0;
  // With "a/..", start goes 0, then 2, where ".." is refused; for "a/" the last segment is empty
  // and start = 3 ends the loop.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    // Servers that drop a segment's ";" parameters (Java servlet containers) read "..;x"
    // as "..", so the part before the first ";" is what must not be a dot segment.
    segment = segment.substr(0, segment.find(';'));
    if (segment == "." || segment == "..") {
      return Fail(
          fmt::format("invalid request path \"{}\": \".\" and \"..\" segments are refused", path));
    }
    start = end + 1;
  }
  return {};
}

}  // namespace marrick::api
