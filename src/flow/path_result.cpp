/*
 * Walks a dotted path through a JSON document one component at a time, then renders the value it
 * reached as a kind, as JSON text or as replacement text. GetPath drives the walk through step,
 * where a null pointer means nothing was found and ends it.
 */
#include "flow/path_result.h"

#include <charconv>
#include <cmath>

namespace marrick::flow {
namespace {

// A scalar or null container has no children, so a path that goes on past one finds nothing.
const json::Value* step(const json::Value& container, std::string_view component) {
  if (container.IsObject()) return container.AsObject().Find(component);
  if (!container.IsArray() || component.empty()) return nullptr;
  size_t index = 0;
  const char* end = component.data() + component.size();
  auto [ptr, ec] = std::from_chars(component.data(), end, index);
  // Signs fail here because the index is unsigned: "-1" and "1x" find nothing, while "01" reads as
  // element 1.
  if (ec != std::errc() || ptr != end) return nullptr;  // not digits only, or too large
  const json::Array& array = container.AsArray();
  return index < array.size() ? &array[index] : nullptr;
}

}  // namespace

// A missing value also gives kNull, since value_ is then null; only Exists tells the two apart.
PathResult::Kind PathResult::kind() const {
  switch (value_.type()) {
    case json::Type::kNull:
      return Kind::kNull;
    case json::Type::kBool:
      return value_.AsBool() ? Kind::kTrue : Kind::kFalse;
    case json::Type::kInt:
    case json::Type::kUint:
    case json::Type::kDouble:
      return Kind::kNumber;
    case json::Type::kString:
      return Kind::kString;
    case json::Type::kArray:
    case json::Type::kObject:
      return Kind::kJSON;
  }
  return Kind::kNull;
}

std::string PathResult::Raw() const {
  // Without this check a missing value would be written as the JSON text null.
  if (!exists_) return {};
  // Values found here come from parsed documents, which hold only finite numbers, so
  // writing them cannot fail.
  auto text = json::Marshal(value_);
  return text ? std::move(*text) : std::string();
}

std::string PathResult::Text() const {
  switch (value_.type()) {
    case json::Type::kNull:
      return {};
    case json::Type::kBool:
      return value_.AsBool() ? "true" : "false";
    case json::Type::kInt: {
      std::string out;
      json::WriteInteger(value_.AsInt(), out);
      return out;
    }
    case json::Type::kUint: {
      std::string out;
      json::WriteInteger(value_.AsUint(), out);
      return out;
    }
    case json::Type::kDouble: {
      double d = value_.AsDouble();
      if (std::isnan(d)) return "NaN";  // never in a parsed document; no crash either
      if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
      std::string out;
      json::AppendPlainDecimal(d, out);
      return out;
    }
    case json::Type::kString:
      return value_.AsString();
    case json::Type::kArray:
    case json::Type::kObject:
      return Raw();
  }
  return {};
}

PathResult GetPath(const json::Value& document, std::string_view path) {
  if (path.empty()) return {};
  const json::Value* current = &document;
  while (current != nullptr) {
    size_t dot = path.find('.');
    // With "a.1", the first pass looks up "a" and leaves "1"; the second finds no dot, so substr
    // takes the whole rest. "a." leaves an empty last component, which can match only a member
    // with an empty name.
    current = step(*current, path.substr(0, dot));
    if (dot == std::string_view::npos) break;
    path.remove_prefix(dot + 1);
  }
  if (current == nullptr) return {};
  return PathResult(*current);
}

}  // namespace marrick::flow
