#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "flow/script/script_engine.h"
#include "json/json.h"

namespace marrick::flow::testing {

// Sets the process's time zone for its lifetime (the interpreters read it on every
// conversion) and puts the previous one back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

// The generated script of a fragment body, as the template code builds it.
inline std::string Handler(std::string_view expression) {
  return "function handler(c) { return " + std::string(expression) + " }";
}

inline json::Value Json(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(json::Value());
}

// Runs handler(argument) for an expression and returns the result or the error text.
inline Result<ScriptValue> Eval(ScriptEngine& engine, std::string_view expression,
                                const json::Value& argument = json::Object{}) {
  return engine.DoScript(Handler(expression), argument);
}

}  // namespace marrick::flow::testing
