/*
 * Check answers from a recent result or waits for a PING running on a detached thread. The mutex
 * guards the flag, time and result, which that thread stores together before it wakes the waiting
 * probes.
 */
#include "admin/redis_ping.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace marrick::admin {

// Shared with the PING threads, which may outlive the RedisPing.
struct RedisPing::Shared {
  std::shared_ptr<redis::Client> client;
  std::mutex mutex;
  std::condition_variable answered;
  // All guarded by mutex.
  bool in_flight = false;
  std::chrono::steady_clock::time_point at;  // when `last` was answered; epoch: never
  ProbeResult last;
};

RedisPing::RedisPing(std::shared_ptr<redis::Client> client) : shared_(std::make_shared<Shared>()) {
  shared_->client = std::move(client);
}

RedisPing::~RedisPing() = default;

ProbeResult RedisPing::Check() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(shared_->mutex);
  const auto asked = Clock::now();
  if (shared_->at != Clock::time_point() && asked - shared_->at < kFresh) return shared_->last;
  if (!shared_->in_flight) {
    shared_->in_flight = true;
    // The copied shared_ptr keeps Shared alive if the RedisPing goes first. Ping runs before the
    // lock is taken, so waiting probes can still time out.
    std::thread([shared = shared_] {
      auto pinged = shared->client->Ping();
      std::lock_guard lock(shared->mutex);
      shared->in_flight = false;
      shared->at = Clock::now();
      shared->last = pinged ? ProbeResult{}
                            : ProbeResult{false, "redis: PING failed: " + pinged.error().text()};
      shared->answered.notify_all();
    }).detach();
  }
  // Testing `at` ignores stale results and spurious wake-ups, and accepts a PING that an earlier
  // probe began.
  if (shared_->answered.wait_until(lock, asked + kWait, [&] { return shared_->at >= asked; })) {
    return shared_->last;
  }
  return {false, "redis: no answer to PING within 1 s"};
}

}  // namespace marrick::admin
