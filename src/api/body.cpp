/*
 * Picks the bytes to send by what the body holds; an empty text still counts as a body, unlike
 * std::nullopt.
 */
#include "api/body.h"

namespace marrick::api {

Result<std::optional<std::string>> Body::Encode() const {
  if (const auto* raw = std::get_if<std::string>(&content_)) return *raw;
  const auto* value = std::get_if<json::Value>(&content_);
  // The pointer is null here only for std::monostate, the default-constructed body.
  if (value == nullptr || value->IsNull()) return std::nullopt;
  if (value->IsString()) return value->AsString();
  if (value->IsObject() || value->IsArray()) {
    auto text = json::Marshal(*value);
    if (!text) return Fail(text.error());
    return std::optional<std::string>(std::move(*text));
  }
  return Fail("unsupported 'Body' type/value");
}

}  // namespace marrick::api
