#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "redis/client.h"

namespace marrick::delay {

// An instance's heartbeat: a key that says the instance lives, so that another instance
// leaves the jobs its records name alone. It is written at Start and renewed at fixed
// times, start + k × period, whatever each renewal took (each has the deadline records'
// short time-outs); it expires only after three renewals in a row were missed. At the stop
// it is deleted, so that the instance's jobs are taken over at once.
//
// A heartbeat can expire while its instance lives: Redis stalled or was out of reach for
// longer than the expiry, or the process was frozen. Other instances may then take its jobs
// over, each taking it for a dead instance. The instance hears of it (OnLapse) when a
// renewal finds the key gone, or before, once the renewals have failed for so long that it
// may have expired before the next one: at once, to hold back the completions of the jobs
// it holds, and a moment after the next renewal is answered, once the take-overs decided
// before it have been written, to read their records again.
class Heartbeat {
 public:
  // `key`: the heartbeat's key; its value is "<host name> <pid>".
  Heartbeat(std::shared_ptr<redis::Client> redis, std::string key,
            std::chrono::milliseconds period);
  ~Heartbeat();  // stops renewing, without deleting
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

  static constexpr std::chrono::milliseconds kDefaultPeriod{10000};
  // Three periods and a half: three missed renewals, and room for a late one.
  static constexpr std::chrono::milliseconds Expiry(std::chrono::milliseconds period) {
    return 3 * period + period / 2;
  }

  // `lapsed` runs when the heartbeat may have expired, `recheck` RecheckDelay after the
  // next renewal answered; both on the heartbeat's thread, never once Stop has begun. Set
  // before Start.
  void OnLapse(std::function<void()> lapsed, std::function<void()> recheck);
  // A take-over decided on the expired heartbeat is written within a few milliseconds; a
  // second leaves room for a busy writer.
  static constexpr std::chrono::milliseconds RecheckDelay(std::chrono::milliseconds period) {
    return std::min(period, std::chrono::milliseconds(1000));
  }

  // Writes the heartbeat once (without waiting for Redis longer than its time-outs), then
  // renews it on a thread of its own.
  void Start();
  // Stops renewing and deletes the heartbeat; whether Redis answered the deletion by
  // `until`. A Redis that does not answer in time is left to time out on the thread.
  bool Stop(std::chrono::steady_clock::time_point until);
  // How long the heartbeat may still exist in Redis: its expiry counted from the last
  // renewal sent, answered or not (an unanswered one may still have been applied). Zero
  // once its deletion was answered.
  std::chrono::milliseconds RemainingLife() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace marrick::delay
