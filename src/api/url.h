#pragma once

#include <map>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace marrick::api {

// URL parameters by name; written in ascending name order.
using Params = std::map<std::string, std::string>;

// A request URL by its parts. `path` is kept unencoded and percent-encoded when the URL is
// written out; `raw_query` is the already encoded parameter text, without the "?".
struct URL {
  std::string scheme;
  std::string host;
  std::string path;
  std::string raw_query;

  // scheme://host[/]path[?raw_query]: a slash goes between host and path unless the path
  // begins with one, and the "?" only when there are parameters.
  std::string String() const;
};

// Percent-encodes a URL path: letters, digits, "-_.~" and "$&+,/:;=@" stay, every other
// byte becomes "%" and two upper-case hexadecimal digits.
std::string PathEscape(std::string_view path);

// Encodes a query value: letters, digits and "-_.~" stay, a blank becomes "+", every other
// byte becomes "%" and two upper-case hexadecimal digits.
std::string QueryEscape(std::string_view value);

// name=value pairs joined by "&", in name order, each value query-encoded.
std::string EncodeParams(const Params& params);

// Fails when a segment of the path is "." or "..", also once a ";" and what follows it
// are removed from the segment ("..;x"). Ids and table names are written into
// operation paths unchanged; a dot segment among them would make the path name another
// resource once a client, proxy or server resolves it, so such a path is refused before
// anything is sent. (A "/" inside an id only adds a segment and stays allowed.)
[[nodiscard]] Status CheckPathSegments(std::string_view path);

}  // namespace marrick::api
