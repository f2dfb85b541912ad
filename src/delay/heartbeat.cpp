#include "delay/heartbeat.h"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "logging/logger.h"
#include "metrics/metrics.h"

namespace marrick::delay {

namespace {

using Steady = std::chrono::steady_clock;

std::string HostAndPid() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return std::string(host) + " " + std::to_string(getpid());
}

}  // namespace

// Shared with the thread, so that a thread left behind by a stop that could not wait for
// Redis never touches a destroyed heartbeat.
struct Heartbeat::State {
  std::shared_ptr<redis::Client> redis;
  std::string key;
  std::string value = HostAndPid();
  std::chrono::milliseconds period;
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;            // guarded by mutex
  bool stopping = false;           // guarded by mutex
  bool delete_wanted = false;      // guarded by mutex
  bool ended = false;              // guarded by mutex
  bool deleted = false;            // guarded by mutex
  bool failing = false;            // the last renewal failed; guarded by mutex
  Steady::time_point last_sent{};  // guarded by mutex; epoch: never

  void Renew() {
    {
      std::lock_guard lock(mutex);
      last_sent = Steady::now();
    }
    metrics::DeadlineRedisRoundTrip(metrics::DeadlineRedisOp::kHeartbeat);
    auto set = redis->Set(key, value, Expiry(period));
    std::lock_guard lock(mutex);
    // One line when renewals begin to fail, not one per renewal.
    if (!set && !failing) {
      logging::Warnf("延时实例心跳写入出错: key={}, err={}", key, set.error().text());
    }
    failing = !set;
  }

  void Run(Steady::time_point next) {
    std::unique_lock lock(mutex);
    while (!stopping) {
      if (changed.wait_until(lock, next, [this] { return stopping; })) break;
      // Fixed times: a renewal that took long, or slots missed, never shift the schedule.
      const auto now = Steady::now();
      while (next <= now) next += period;
      lock.unlock();
      Renew();
      lock.lock();
    }
    if (delete_wanted) {
      lock.unlock();
      auto removed = redis->Del({key});
      if (!removed) {
        logging::Warnf("延时实例心跳删除出错: key={}, err={}", key, removed.error().text());
      }
      lock.lock();
      deleted = removed.has_value();
    }
    ended = true;
    changed.notify_all();
  }
};

Heartbeat::Heartbeat(std::shared_ptr<redis::Client> redis, std::string key,
                     std::chrono::milliseconds period)
    : state_(std::make_shared<State>()) {
  state_->redis = std::move(redis);
  state_->key = std::move(key);
  state_->period = period;
}

Heartbeat::~Heartbeat() {
  std::lock_guard lock(state_->mutex);
  state_->stopping = true;
  state_->changed.notify_all();
}

void Heartbeat::Start() {
  const auto started = Steady::now();
  {
    std::lock_guard lock(state_->mutex);
    state_->started = true;
  }
  state_->Renew();
  std::thread([state = state_, next = started + state_->period] { state->Run(next); }).detach();
}

bool Heartbeat::Stop(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(state_->mutex);
  if (!state_->started) return false;
  state_->stopping = true;
  state_->delete_wanted = true;
  state_->changed.notify_all();
  state_->changed.wait_until(lock, until, [&] { return state_->ended; });
  return state_->deleted;
}

std::chrono::milliseconds Heartbeat::RemainingLife() const {
  std::lock_guard lock(state_->mutex);
  if (state_->deleted || state_->last_sent == Steady::time_point{}) {
    return std::chrono::milliseconds(0);
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      state_->last_sent + Expiry(state_->period) - Steady::now());
  return std::max(left, std::chrono::milliseconds(0));
}

}  // namespace marrick::delay
