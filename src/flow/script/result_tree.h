#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "errors/error.h"
#include "json/json.h"

namespace marrick::flow::script {

// The argument's integers beyond ±2^53, which the interpreter can only hold as the nearest
// double: a result number equal to one of those doubles is given back as the exact integer
// (a value that came from the argument unchanged keeps its value). Two different integers
// with the same double are ambiguous and left as the double.
//
// Hashed by the double: an argument with many such integers (ids) is collected and a result
// holding them is exported in time linear in their number.
class ExactIntegers {
 public:
  explicit ExactIntegers(const json::Value& argument);
  // The exact integer whose double is d, if there is exactly one.
  const json::Value* Find(double d) const;

 private:
  // A keyed mix of the double's bits: the key is drawn once per process, so argument values
  // chosen to fall into one bucket cannot be prepared in advance.
  struct Hash {
    size_t operator()(double d) const;
  };
  void Collect(const json::Value& v);
  std::unordered_map<double, json::Value, Hash> integers_;  // null: an ambiguous double
};

// The exported value of a script result from the tree prelude.js's `convert` writes (see
// there): numbers, strings, booleans, null, arrays and objects as they are, a valid Date as
// its RFC 3339 text in the local zone, an invalid one as null, NaN and the infinities as
// doubles, -0 as -0.0. Integral numbers beyond ±2^53 stay doubles unless `exact` has them.
[[nodiscard]] Result<json::Value> ExportFromTree(std::string_view tree, const ExactIntegers& exact);

// A Duktape string as valid UTF-8: surrogate pairs (which Duktape keeps as two 3-byte
// sequences) become one 4-byte sequence, and anything else that is not UTF-8 U+FFFD.
std::string ToUtf8(std::string_view duktape_text);

}  // namespace marrick::flow::script
