#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "zeebe/job.h"

namespace marrick::zeebe {

// Holds job handler calls until the test lets them go, and counts how many run at once.
class HandlerGate {
 public:
  // Called by a handler: records the job and blocks until released.
  void Enter(const Job& job) {
    std::unique_lock lock(mu_);
    keys_.push_back(job.Key);
    jobs_.push_back(job);
    ++running_;
    max_running_ = std::max(max_running_, running_);
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_ || released_ > 0; });
    if (!open_) --released_;
    --running_;
    ++finished_;
    changed_.notify_all();
  }

  // Lets n held or future calls go on.
  void Release(int n) {
    std::lock_guard lock(mu_);
    released_ += n;
    changed_.notify_all();
  }
  // Lets every call go on from now on.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

  // Wait until the condition on (running, finished) holds; false after the timeout.
  template <class Pred>
  bool WaitFor(Pred pred, std::chrono::seconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return pred(running_, finished_); });
  }

  int max_running() {
    std::lock_guard lock(mu_);
    return max_running_;
  }
  int finished() {
    std::lock_guard lock(mu_);
    return finished_;
  }
  std::vector<int64_t> keys() {
    std::lock_guard lock(mu_);
    return keys_;
  }
  std::vector<Job> jobs() {
    std::lock_guard lock(mu_);
    return jobs_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int running_ = 0;            // guarded by mu_
  int max_running_ = 0;        // guarded by mu_
  int finished_ = 0;           // guarded by mu_
  int released_ = 0;           // guarded by mu_
  bool open_ = false;          // guarded by mu_
  std::vector<int64_t> keys_;  // guarded by mu_
  std::vector<Job> jobs_;      // guarded by mu_
};

}  // namespace marrick::zeebe
