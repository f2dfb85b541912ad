#include "delay/wait_set.h"

#include <asio/post.hpp>

#include "logging/logger.h"

namespace marrick::delay {

WaitSet::WaitSet(int completion_threads, OnWake on_wake)
    : on_wake_(on_wake),
      wake_queue_([this](int64_t key) { Wake(key); }),
      completions_(completion_threads) {}

WaitSet::~WaitSet() {
  Stop();
}

void WaitSet::Start() {
  wake_queue_.Start();
}

void WaitSet::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_queue_.Stop();
  completions_.join();
}

bool WaitSet::TryAdd(int64_t key) {
  std::lock_guard lock(mutex_);
  return entries_.try_emplace(key).second;
}

void WaitSet::Finish(int64_t key, flow::HandlerDone done, Result<flow::HandlerResult> result) {
  bool handed_back = false;
  size_t left;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      handed_back = it->second.state == State::kHandedBack;
      entries_.erase(it);
    }
    left = entries_.size();
  }
  LogRemoval(left);
  if (!handed_back) done(std::move(result));
}

WaitSet::WaitOutcome WaitSet::WaitUntil(int64_t key, std::chrono::steady_clock::time_point wake,
                                        flow::HandlerDone done) {
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.state == State::kHandedBack) {
      if (it != entries_.end()) entries_.erase(it);
      return WaitOutcome::kHandedBack;
    }
    if (stopping_) {
      entries_.erase(it);
      return WaitOutcome::kStopping;
    }
    it->second.state = State::kWaiting;
    it->second.done = std::move(done);
  }
  wake_queue_.Add(key, wake);
  return WaitOutcome::kWaiting;
}

void WaitSet::Wake(int64_t key) {
  // On the wake queue's thread: take the wait out of the set's hands and let the pool
  // finish it, so that a slow completion never delays the next wake-up.
  flow::HandlerDone done;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.state != State::kWaiting) return;
    done = std::move(it->second.done);
    // Still in the set until Finish: a re-activation of the job meanwhile is dropped.
    it->second.state = State::kResolving;
  }
  asio::post(completions_, [this, key, done = std::move(done)]() mutable {
    if (on_wake_) on_wake_(key);
    Finish(key, std::move(done), flow::HandlerResult{});
  });
}

std::vector<int64_t> WaitSet::HandBack() {
  std::vector<int64_t> keys;
  std::lock_guard lock(mutex_);
  stopping_ = true;
  keys.reserve(entries_.size());
  for (auto& [key, entry] : entries_) {
    keys.push_back(key);
    entry.state = State::kHandedBack;
    entry.done = nullptr;  // the wait ends here; nothing will complete this job
  }
  return keys;
}

size_t WaitSet::Size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void WaitSet::LogRemoval(size_t left) const {
  logging::Debugln("剩余延时任务数=", left);
}

}  // namespace marrick::delay
