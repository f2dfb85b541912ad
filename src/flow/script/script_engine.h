#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "json/json.h"

namespace marrick::flow {

struct ScriptSettings {
  std::chrono::milliseconds timeout{5000};  // run time of one script
  size_t memory_limit = size_t{64} << 20;   // bytes of interpreter heap
  std::string modules_dir;                  // where require() may read modules; empty: none
};

// A script result in its two forms: the exported value (a whole-string fragment, or a
// script argument) and its text (a fragment inside a longer text).
struct ScriptValue {
  json::Value exported;
  std::string text;
};

// Runs script fragments in ES5.1 interpreters with Moment.js and lodash loaded. Every
// evaluation starts from the same fresh state. Safe to call from any number of threads.
class ScriptEngine {
 public:
  explicit ScriptEngine(ScriptSettings settings = {});
  ~ScriptEngine();
  ScriptEngine(const ScriptEngine&) = delete;
  ScriptEngine& operator=(const ScriptEngine&) = delete;

  // Runs `script`, a program text that defines a global function `handler`, after the
  // libraries, and returns handler(argument).
  [[nodiscard]] Result<ScriptValue> DoScript(std::string_view script, const json::Value& argument);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace marrick::flow
