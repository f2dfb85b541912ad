#pragma once

#include <sys/types.h>

#include <atomic>
#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <ctime>

#include "errors/error.h"

namespace marrick::flow::script {

// CLOCK_MONOTONIC in nanoseconds; safe in a signal handler.
int64_t MonotonicNowNs();

// A point to which an interpreter thread can jump out of interpreter code: from the fatal
// handler, or from the backstop signal when a script overran its time limit where the
// interpreter's own check does not run (garbage collection, long native operations such as
// a regular expression that backtracks). Jumping abandons the interpreter's heap in
// whatever state it was; the caller restores it from its snapshot, which is what makes the
// jump safe. The jump is only taken while the thread runs interpreter code (see
// OutsideInterpreter), never inside the C library or our own C++ code.
// How the guarded call was left when it did not return normally.
constexpr int kJumpBackstop = 1;
constexpr int kJumpFatal = 2;

struct Guard {
  sigjmp_buf jump;
  volatile sig_atomic_t active = 0;       // `jump` is a live target
  volatile int64_t hard_deadline_ns = 0;  // the backstop jumps only after this...
  // ...or once this is set (the engine's interrupt; null: none). Lock-free, so the signal
  // handler may read it.
  const std::atomic<bool>* interrupted = nullptr;
};

// Whether the calling thread is running interpreter code that may be abandoned at any
// instruction. Set by the guarded call, cleared around anything that takes locks or owns
// resources (the C library's time-zone code, console output, module files).
// Initial-exec: read from the signal handler, which must not allocate thread storage.
// constinit: every access is a plain load or store of the thread's slot. Without it other
// files reach the variable through the thread-local wrapper function, whose result the
// null-pointer check of UndefinedBehaviorSanitizer tests with an `add` that the linker
// rewrites into a flag-less `lea` when it resolves initial-exec storage in the executable:
// the check then reads stale flags and reports a store to a null pointer that never
// happens.
extern thread_local constinit volatile sig_atomic_t t_abandonable
    [[gnu::tls_model("initial-exec")]];

// Clears t_abandonable for its lifetime. Never keep one alive across a Duktape call that
// may throw: the throw would skip the destructor and leave the flag cleared.
// The fences keep the compiler from moving the guarded stores out of the cleared span:
// the flag is volatile, the bookkeeping it protects is not.
class OutsideInterpreter {
 public:
  OutsideInterpreter() : saved_(t_abandonable) {
    t_abandonable = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }
  ~OutsideInterpreter() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    t_abandonable = saved_;
  }
  OutsideInterpreter(const OutsideInterpreter&) = delete;
  OutsideInterpreter& operator=(const OutsideInterpreter&) = delete;

 private:
  sig_atomic_t saved_;
};

// The hard time limit of one interpreter: a POSIX timer that signals the interpreter's
// thread every `tick` (100 ms) from the start of a run (sooner at a hard deadline closer
// than that), until disarmed. The signal handler jumps to the guard when it is active, the
// thread runs interpreter code and the hard deadline has passed or the run was interrupted;
// otherwise it does nothing and the next tick tries again. Ticking before the deadline
// costs a signal per tick of a long script, and bounds how long an interrupted script stuck
// outside the interpreter's own check runs on.
class BackstopTimer {
 public:
  explicit BackstopTimer(Guard* guard, int64_t tick_ns = 100'000'000)
      : guard_(guard), tick_ns_(tick_ns) {}
  ~BackstopTimer();
  BackstopTimer(const BackstopTimer&) = delete;
  BackstopTimer& operator=(const BackstopTimer&) = delete;

  // Arms the timer against the calling thread (the timer follows the interpreter when it
  // is used from another thread than before).
  [[nodiscard]] Status Arm(int64_t at_ns);
  void Disarm();

 private:
  Guard* guard_;
  int64_t tick_ns_;
  timer_t timer_{};
  pid_t thread_ = 0;  // the thread the timer signals; 0: no timer yet
  bool armed_ = false;
};

}  // namespace marrick::flow::script
