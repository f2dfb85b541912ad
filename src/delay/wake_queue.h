#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace marrick::delay {

// Calls one wake function with a key when that key's time has come, for any number of
// keys at once, on one thread of its own.
//
// A heap of (deadline, key) entries and one thread replace a timer object per wait: a
// waiting job then costs 24 bytes here, and a million waits cost no more threads or
// handles than one. Entries are never removed early; the wake function decides whether
// the key is still waiting (a cancelled wait is simply not acted upon).
class WakeQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using WakeFn = std::function<void(int64_t key)>;

  // wake is called on the queue's thread, without the queue's lock held, for every key
  // whose deadline has passed, in deadline order. It must not block for long. An exception
  // out of it is logged and the queue goes on.
  explicit WakeQueue(WakeFn wake);
  ~WakeQueue();  // stops the thread if Stop was not called
  WakeQueue(const WakeQueue&) = delete;
  WakeQueue& operator=(const WakeQueue&) = delete;

  void Start();
  // Arranges for wake(key) at `deadline`; a deadline already past wakes at once.
  void Add(int64_t key, Clock::time_point deadline);
  // Drops every pending entry and returns once the thread has ended; no wake call runs
  // after it returns.
  void Stop();

  size_t Pending() const;

 private:
  struct Entry {
    Clock::time_point deadline;
    int64_t key;
    bool operator>(const Entry& other) const { return deadline > other.deadline; }
  };

  void Run();

  WakeFn wake_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_.
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace marrick::delay
