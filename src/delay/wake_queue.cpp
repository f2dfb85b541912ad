#include "delay/wake_queue.h"

#include <sys/prctl.h>

#include "logging/logger.h"
#include "metrics/metrics.h"

namespace marrick::delay {

WakeQueue::WakeQueue(WakeFn wake) : wake_(std::move(wake)) {}

WakeQueue::~WakeQueue() {
  Stop();
}

void WakeQueue::Start() {
  thread_ = std::thread([this] { Run(); });
}

void WakeQueue::Add(int64_t key, Clock::time_point deadline) {
  std::lock_guard lock(mutex_);
  bool earliest = heap_.empty() || deadline < heap_.top().deadline;
  heap_.push(Entry{deadline, key});
  if (earliest) changed_.notify_one();
}

void WakeQueue::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    heap_ = {};
  }
  changed_.notify_one();
  if (thread_.joinable()) thread_.join();
}

size_t WakeQueue::Pending() const {
  std::lock_guard lock(mutex_);
  return heap_.size();
}

void WakeQueue::Run() {
  // The kernel may let a timed wait end up to the thread's timer slack late (50 µs by
  // default) to merge wake-ups; a wake-up here is a deadline, so the slack is the least.
  (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  std::vector<int64_t> due;
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    metrics::Progress(metrics::Loop::kWakeUp,
                      heap_.empty() ? Clock::time_point::max() : heap_.top().deadline);
    if (heap_.empty()) {
      changed_.wait(lock);
      continue;
    }
    auto now = Clock::now();
    // A copy: wait_until reads the time again after waking, when the entry may be gone.
    if (const Clock::time_point next = heap_.top().deadline; next > now) {
      changed_.wait_until(lock, next);
      continue;
    }
    // Take every due entry at once, then wake them without the lock, so that Add is
    // never held up by the wake calls.
    while (!heap_.empty() && heap_.top().deadline <= now) {
      due.push_back(heap_.top().key);
      heap_.pop();
    }
    lock.unlock();
    for (int64_t key : due) {
      // One key's failure must not end the thread, and with it every other wait.
      try {
        wake_(key);
      } catch (const std::exception& e) {
        logging::Errorf("延时唤醒出错: key={}, err={}", key, e.what());
      } catch (...) {
        logging::Errorf("延时唤醒出错: key={}, err=unknown exception", key);
      }
    }
    due.clear();
    lock.lock();
  }
}

}  // namespace marrick::delay
