#pragma once

#include <asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "delay/wake_queue.h"
#include "flow/job_envelope.h"

namespace marrick::delay {

// The wait set: the keys of the jobs being handled, from acceptance until their delay
// handler ends, and the waits themselves.
//
// A job's road through it: TryAdd (resolving) → WaitUntil (waiting) → woken → Finish; or
// TryAdd → Finish at once (an error, or a time already past). HandBack, at shutdown, takes
// every key that has not finished: waiting jobs are dropped there, resolving ones when they
// try to wait or finish. A handed-back job is never completed.
//
// Waiting jobs hold no thread: their wake-up times sit in a WakeQueue, and the rest of the
// envelope (completing the job) runs on a small pool when the time comes.
class WaitSet {
 public:
  // on_wake runs for each key whose wait is over, on the completion pool, before Finish.
  using OnWake = void (*)(int64_t key);
  WaitSet(int completion_threads, OnWake on_wake);
  ~WaitSet();
  WaitSet(const WaitSet&) = delete;
  WaitSet& operator=(const WaitSet&) = delete;

  void Start();
  // Drops every wait that has not begun to finish, then waits for the finishing ones.
  // Call after HandBack.
  void Stop();
  // As Stop, waiting for the finishing ones at most until `until`; whether they ended. A
  // completion left running keeps using the set, which must then outlive it.
  bool Stop(std::chrono::steady_clock::time_point until);

  // Adds the key unless it is already in the set; one atomic step. False when present.
  bool TryAdd(int64_t key);

  // Removes the key, then calls done(result) unless the key was handed back. Logs the
  // removal line ("剩余延时任务数= <n>"). The key is gone before done runs, also when done
  // throws.
  void Finish(int64_t key, flow::HandlerDone done, Result<flow::HandlerResult> result);

  // The key's handler waits until `wake`, and then on_wake runs followed by Finish with an
  // empty result, on the completion pool. When the wait cannot begin, done is dropped and
  // the key leaves the set: kHandedBack means the job was already failed back; kStopping
  // means the set stopped taking waits before the job was handed back, and the caller
  // must hand it back itself.
  enum class WaitOutcome { kWaiting, kHandedBack, kStopping };
  [[nodiscard]] WaitOutcome WaitUntil(int64_t key, std::chrono::steady_clock::time_point wake,
                                      flow::HandlerDone done);

  // Marks every key as handed back and returns them, the waiting ones first (soonest
  // wake-up first), then those resolving or finishing; waits in progress end without a
  // completion. Later WaitUntil calls are refused.
  std::vector<int64_t> HandBack();

  size_t Size() const;

 private:
  // kWoken: the wait is over and the completion pool is about to finish it.
  enum class State : uint8_t { kResolving, kWaiting, kWoken, kHandedBack };
  struct Entry {
    State state = State::kResolving;
    flow::HandlerDone done;  // set while waiting
  };

  void Wake(int64_t key);
  void Complete(int64_t key) noexcept;
  void LogRemoval(size_t left) const;

  const OnWake on_wake_;
  mutable std::mutex mutex_;
  std::unordered_map<int64_t, Entry> entries_;  // guarded by mutex_
  bool stopping_ = false;                       // guarded by mutex_
  int completing_ = 0;                          // posted to the pool; guarded by mutex_
  std::condition_variable idle_;                // completing_ fell to 0
  WakeQueue wake_queue_;
  asio::thread_pool completions_;
};

}  // namespace marrick::delay
