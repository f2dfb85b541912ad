#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "redis/client.h"

namespace marrick::delay {

// An instance's heartbeat: a key that says the instance lives, so that another instance
// leaves alone a job whose record names it and whose wake-up is still ahead. It is written at
// Start and renewed at fixed times, start + k × period, whatever each renewal took (each
// has the deadline records' short time-outs); it expires only after three renewals in a row
// were missed. At the stop it is deleted, so that the instance's jobs are taken over at once.
//
// A renewal that finds the key gone (Redis lost its data, or the key expired while Redis was
// away or the process frozen) is reported (OnFoundGone), so that the instance writes its
// records again. Each renewal also reads Redis's clock (TIME): wake-ups are wall-clock times
// shared between instances, and an offset past a second is logged once. At start, and when
// renewals succeed again after failing, Redis is asked for its `maxmemory-policy`: a policy
// that evicts keys may delete records, which is logged once per policy seen.
// Whether Redis's `maxmemory-policy` may evict deadline records (they carry an expiry, so
// every policy but noeviction may).
bool EvictsRecords(std::string_view policy);

// Redis's clock against this instance's, as each renewal measures it: the gauge
// marrick_clock_offset_seconds, and one warning each time the offset goes past a second.
class ClockWatch {
 public:
  static constexpr double kWarning = 1.0;  // seconds
  void Observe(double offset_seconds);

 private:
  bool warned_ = false;
};

// What an instance's heartbeat holds: "<host name> <pid>" (in Kubernetes, the pod's name).
std::string HeartbeatText();

class Heartbeat {
 public:
  // `key`: the heartbeat's key; its value is HeartbeatText().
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

  // `found_gone` runs on the heartbeat's thread when a renewal finds the key gone (never for
  // the first write, never once Stop has begun). Set before Start.
  void OnFoundGone(std::function<void()> found_gone);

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
