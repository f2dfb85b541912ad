#pragma once

#include <string_view>

namespace marrick::api {

// Whether a Content-Type value names JSON: application/ or text/ followed by json, a
// subtype ending in +json, or one beginning json-; letter case ignored, parameters after
// a ";" allowed.
bool IsJsonMediaType(std::string_view content_type);

}  // namespace marrick::api
