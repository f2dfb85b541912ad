#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "errors/error.h"
#include "json/json.h"

namespace marrick::flow {

struct ScriptSettings {
  std::chrono::milliseconds timeout{5000};  // run time of one script; <= 0: the default
  size_t memory_limit = size_t{64} << 20;   // bytes of interpreter heap
  std::string modules_dir;                  // where require() may read modules; empty: none
  const Clock* clock = nullptr;             // Date.now() and console stamps; null: the system's
};

// The longest a script result may be, as text and as the tree it is exported from; a longer
// one fails the fragment. The same bound as an evaluated string (kMaxEvaluatedBytes): a
// result is spliced into one.
inline constexpr size_t kMaxScriptResultBytes = size_t{16} << 20;

// A script result in its two forms: the exported value (a whole-string fragment, or a
// script argument) and its text (a fragment inside a longer text).
struct ScriptValue {
  json::Value exported;
  std::string text;
};

// Runs script fragments in ES5.1 interpreters with Moment.js and lodash loaded. Every
// evaluation starts from the same fresh state. Safe to call from any number of threads.
//
// Each calling thread gets an interpreter of its own, built on its first call (about 0.2 s;
// Warm() builds it ahead) and kept until the engine is destroyed; it reserves
// `memory_limit` of address space and keeps a copy of its initial heap (about 2.5 MiB).
// The engine must outlive every call into it.
class ScriptEngine {
 public:
  explicit ScriptEngine(ScriptSettings settings = {});
  ~ScriptEngine();
  ScriptEngine(const ScriptEngine&) = delete;
  ScriptEngine& operator=(const ScriptEngine&) = delete;

  // Runs `script`, a program text that defines a global function `handler`, after the
  // libraries, and returns handler(argument).
  [[nodiscard]] Result<ScriptValue> DoScript(std::string_view script, const json::Value& argument);

  // Builds the calling thread's interpreter now rather than on its first script. Fails
  // when no interpreter can be built (the memory limit is too small for the libraries).
  [[nodiscard]] Status Warm();

  // For the stop: ends the scripts running now and refuses later ones with a kCanceled
  // error. Safe to call from any thread, more than once.
  void Interrupt();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace marrick::flow
