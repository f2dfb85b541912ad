#pragma once

#include <string>
#include <string_view>

#include "json/json.h"

namespace marrick::flow {

// The result of evaluating a variable path against a JSON document: the value found, or
// nothing. A member that holds null is found (Exists), a missing member is not.
class PathResult {
 public:
  enum class Kind { kNull, kFalse, kNumber, kString, kTrue, kJSON };

  PathResult() = default;  // nothing found
  explicit PathResult(json::Value value) : exists_(true), value_(std::move(value)) {}

  bool Exists() const { return exists_; }
  Kind kind() const;

  // The value's compact JSON text; empty when nothing was found.
  std::string Raw() const;

  // The text that replaces a fragment inside a longer text: empty for null or nothing,
  // "true"/"false", a string's own text, an object's or array's JSON text, and a number's
  // decimal digits when it is an integer, else its plain decimal form without exponent
  // (1.50 gives 1.5, 1e3 gives 1000).
  std::string Text() const;

  // The value itself (null when nothing was found): what a whole-string fragment becomes
  // and what a script receives. Integers that fit in 64 bits keep their exact value.
  const json::Value& WholeValue() const& { return value_; }
  json::Value WholeValue() && { return std::move(value_); }

 private:
  bool exists_ = false;
  json::Value value_;
};

// Evaluates `path` against `document`. A path is made of components joined by "."; each
// names a member of an object (exactly, letter case included) or, where the container is
// an array, an element by its decimal index. A component beginning with "#" only ever
// names an object member. The empty path names nothing. There are no wildcards, queries
// or escapes: a member whose name holds a "." cannot be reached.
PathResult GetPath(const json::Value& document, std::string_view path);

}  // namespace marrick::flow
