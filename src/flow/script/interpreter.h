#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "errors/error.h"
#include "flow/script/script_engine.h"
#include "json/json.h"

namespace marrick::flow::script {

struct Control;

// The reason of a run ended, or refused, by the engine's interrupt.
inline constexpr std::string_view kInterruptedText =
    "RangeError: script interrupted: the service is stopping";

// One Duktape interpreter with the prelude, Moment.js and lodash loaded, bound to the
// thread that created it (its time-limit signal goes to that thread).
//
// Isolation: the whole heap lives in the interpreter's arena (arena.h). Once the libraries
// are loaded and collected, the used part of the arena is copied aside, and after every
// run it is copied back, so every script starts from exactly the state the libraries left
// and nothing a script does (replacing `_.max`, defining a moment locale, adding to
// Object.prototype, setting globals) reaches the next one. Chosen over the alternatives
// measured on the target machine, per script fragment: a new heap that parses both library
// texts, 70-140 ms; a new heap that loads precompiled library bytecode, 13-20 ms (still
// too slow); one reused heap, under 1 ms but leaking state between projects' scripts. The
// snapshot costs a copy of about 2.5 MiB per run: a fragment takes about 0.3 ms median,
// over 100 times faster than the first (bench/flow/script_bench.cpp measures both).
//
// Limits: the arena's size is the memory limit; the time limit is checked by the
// interpreter between instructions, with a signal-driven backstop (backstop.h) for the
// places that check never reaches. Either fails the run with a clear reason, and the
// restore leaves the interpreter as good as new.
class Interpreter {
 public:
  // Builds the interpreter on the calling thread: reserves the arena, loads the prelude
  // and both libraries (about 0.2 s) and takes the snapshot. Once `*interrupted` (when
  // given; it must outlive the interpreter) is set, a run in progress ends promptly with a
  // kCanceled error (kInterruptedText after the step's prefix).
  [[nodiscard]] static Result<std::unique_ptr<Interpreter>> Create(
      const ScriptSettings& settings, const std::atomic<bool>* interrupted = nullptr);
  ~Interpreter();
  Interpreter(const Interpreter&) = delete;
  Interpreter& operator=(const Interpreter&) = delete;

  // Runs the program `script` (which defines a global function `handler`) and returns
  // handler(argument), as DoScript does, without the debug lines. Call it on the thread
  // that uses this interpreter only.
  [[nodiscard]] Result<ScriptValue> Run(std::string_view script, const json::Value& argument);

  // Bytes copied back after every run.
  size_t snapshot_size() const;

 private:
  explicit Interpreter(std::unique_ptr<Control> control);

  std::unique_ptr<Control> control_;
  void* heap_ = nullptr;  // the duk_context, inside the arena
};

}  // namespace marrick::flow::script
