#pragma once

#include <map>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace marrick::api {

// A request's header map: the caller makes one per call, the operation adds entries to it
// ("x-request-project", the default headers, "Authorization") and the caller sees them
// afterwards. One map belongs to one call at a time.
using Headers = std::map<std::string, std::string>;

// Header names are compared regardless of ASCII letter case, as HTTP does: a caller's
// "content-type" is the Content-Type, and a value set here replaces it instead of going
// out beside it.

// The entry of this name: the exact spelling first, else any spelling; nullptr if none.
const std::string* FindHeader(const Headers& headers, std::string_view name);

// Sets name to value, dropping entries of the same name in other spellings.
void SetHeader(Headers& headers, std::string_view name, std::string value);

// Fails when a name is not an HTTP token or a value holds a line break or a NUL byte:
// such an entry could smuggle headers into the request. The error names the header, never
// its value (values carry tokens).
[[nodiscard]] Status CheckHeaders(const Headers& headers);

}  // namespace marrick::api
