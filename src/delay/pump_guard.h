#pragma once

namespace marrick::delay {

// Keeps a component's pump from nesting on one thread. A command whose answer comes at once
// (the client could not start it) is answered inside the call that sends it, and the answer
// pumps again: the inner pump returns at once and the outer one carries on, instead of
// recursing once per queued command. Each `Owner` has a flag of its own, so that one
// component's pump may run inside another's.
template <class Owner>
class PumpGuard {
 public:
  PumpGuard() : nested_(active_) { active_ = true; }
  ~PumpGuard() {
    if (!nested_) active_ = false;
  }
  PumpGuard(const PumpGuard&) = delete;
  PumpGuard& operator=(const PumpGuard&) = delete;

  // Whether a pump of this owner runs further up this thread's stack.
  bool nested() const { return nested_; }

 private:
  static inline thread_local bool active_ = false;
  const bool nested_;
};

}  // namespace marrick::delay
