#pragma once

#include <atomic>
#include <mutex>

namespace marrick::delay {

// A mutex that knows whether a thread is waiting for it. A long walk over what it guards,
// taken a chunk at a time, lets such a thread in between two chunks: a plain std::mutex
// hands itself back to the walker, which takes it again before the woken waiter runs, so
// that a waiter may sit through the whole walk however short each chunk is.
//
// The count costs nothing while the mutex is free: a thread that finds it taken counts
// itself before it blocks and uncounts itself once it holds the mutex.
class CountingMutex {
 public:
  void lock() {
    if (mutex_.try_lock()) return;
    waiting_.fetch_add(1, std::memory_order_relaxed);
    mutex_.lock();
    waiting_.fetch_sub(1, std::memory_order_relaxed);
  }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }

  // Whether a thread is waiting for the mutex, or has been handed it and not yet noted so.
  bool contended() const { return waiting_.load(std::memory_order_relaxed) > 0; }

 private:
  std::mutex mutex_;
  std::atomic<int> waiting_ = 0;
};

}  // namespace marrick::delay
