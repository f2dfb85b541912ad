#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "errors/error.h"
#include "json/json.h"

namespace marrick::api {

// A request body as a caller hands it over: absent, a dynamic value, or text / bytes.
// Objects and arrays (records become objects) go out as their compact JSON text with
// "<", ">" and "&" escaped; a text goes out as it is; the null value counts as absent;
// booleans and numbers cannot be a body.
class Body {
 public:
  Body() = default;
  Body(json::Value value) : content_(std::move(value)) {}
  Body(json::Object object) : content_(json::Value(std::move(object))) {}
  Body(json::Array array) : content_(json::Value(std::move(array))) {}
  // Text or bytes, sent unchanged.
  Body(std::string raw) : content_(std::move(raw)) {}
  Body(std::string_view raw) : content_(std::string(raw)) {}
  Body(const char* raw) : content_(std::string(raw)) {}
  template <json::Record R>
  Body(const R& record) : content_(json::ToValue(record)) {}

  // The bytes to send, std::nullopt when there is no body, or the error
  // "unsupported 'Body' type/value" (or the JSON writer's error).
  [[nodiscard]] Result<std::optional<std::string>> Encode() const;

 private:
  std::variant<std::monostate, json::Value, std::string> content_;
};

}  // namespace marrick::api
