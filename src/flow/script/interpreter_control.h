#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/clock.h"
#include "flow/script/arena.h"
#include "flow/script/backstop.h"

namespace marrick::flow::script {

// Math.random's generator (xoshiro256**), seeded per interpreter. It lives outside the
// interpreter's heap: a generator restored with the heap would replay the same numbers.
class RandomSource {
 public:
  RandomSource();
  // Uniform in [0, 1) with 53 random bits.
  double Next();

 private:
  uint64_t s_[4];
};

// Which step of an evaluation runs; decides the error text of a limit or an abandoned run.
enum class Phase { kProgram, kHandler, kCall };

// Everything of one interpreter that lives outside its heap: the arena itself, the limits,
// the clock, the generator, the guard and backstop, and scratch space for native helpers.
// Duktape passes it to every hook as its heap udata. Used on the interpreter's thread only
// (the backstop's signal handler runs on that thread too).
struct Control {
  Control(size_t memory_limit, std::chrono::milliseconds timeout, const Clock& clock,
          std::string modules_dir)
      : arena(memory_limit),
        timeout(timeout),
        clock(&clock),
        modules_dir(std::move(modules_dir)),
        backstop(&guard) {}

  Arena arena;
  const std::chrono::milliseconds timeout;
  const Clock* clock;
  const std::string modules_dir;  // empty: require() reads no files
  RandomSource random;

  // The current evaluation.
  int64_t deadline_ns = 0;  // CLOCK_MONOTONIC; 0: no time limit (while loading libraries)
  bool timed_out = false;   // the time-limit check fired
  // The engine's interrupt, shared by all its interpreters (null: none); once set, the
  // time-limit check and the backstop end the run as if its time were up.
  const std::atomic<bool>* interrupted = nullptr;
  Phase phase = Phase::kProgram;
  size_t console_bytes = 0;  // written by console calls (kMaxConsoleBytes)

  Guard guard;
  BackstopTimer backstop;
  char fatal_message[256] = {};

  // Results of native helpers that are pushed into the heap after the C++ work is done, so
  // that an error thrown by the push (out of memory) skips no destructor.
  std::string scratch_path;
  std::string scratch_text;
};

}  // namespace marrick::flow::script
