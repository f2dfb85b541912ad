#pragma once

// Durable deadlines: a waiting job's wake-up time kept in Redis, so that the wait outlives
// the instance that began it (a stop, a crash), and the heartbeats that tell which
// instance still holds a job.
//
// Keys (each command names one key, so a cluster routes it like any other):
//   marrick:deadline:<job key>  string "<wake-up, unix ms> <holder instance id>"; the holder
//                               is empty once nobody holds the job. Expires a day after
//                               the wake-up, so that nothing accumulates.
//   marrick:instance:<id>       string "<host name> <pid>"; expires 30 s after its last
//                               renewal (every 10 s) and is deleted at a stop.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "base/clock.h"
#include "errors/error.h"
#include "redis/client.h"

namespace marrick::delay {

// How long a heartbeat lives without renewal, how often it is renewed, and how long a
// record outlives its wake-up.
inline constexpr std::chrono::milliseconds kHeartbeatExpiry{30000};
inline constexpr std::chrono::milliseconds kHeartbeatPeriod{10000};
inline constexpr std::chrono::hours kRecordAfterLife{24};

struct DeadlineRecord {
  int64_t wake_ms = 0;  // the wake-up, unix milliseconds
  std::string holder;   // the holding instance's id; empty: none
};

// The record's text and back; nullopt for a text that is not a record.
std::string FormatDeadlineRecord(const DeadlineRecord& record);
std::optional<DeadlineRecord> ParseDeadlineRecord(std::string_view text);

// The records and heartbeat of one instance. Every operation is safe from any thread. No
// operation fails: a Redis error is logged as a warning and the caller goes on as if there
// were no record, so that a job is never failed for Redis's sake; its wait then lives in
// this process's memory only.
class DeadlineStore {
 public:
  // `instance_id` empty: a new one (NewInstanceId).
  DeadlineStore(std::shared_ptr<redis::Client> redis, const Clock& clock,
                std::string instance_id = {});
  ~DeadlineStore();
  DeadlineStore(const DeadlineStore&) = delete;
  DeadlineStore& operator=(const DeadlineStore&) = delete;

  // 16 random hexadecimal digits, new for each process lifetime.
  static std::string NewInstanceId();
  static std::string RecordKey(int64_t job_key);
  static std::string HeartbeatKey(std::string_view instance_id);

  const std::string& instance_id() const { return instance_id_; }

  // What an activation finds.
  struct Claim {
    enum class Kind {
      kNone,          // no record (or Redis failed): resolve the job as new
      kHeldElsewhere, // another live instance holds it: drop this activation
      kTaken,         // the record is now this instance's: wait until wake_ms
    };
    Kind kind = Kind::kNone;
    int64_t wake_ms = 0;
  };
  // Looks the job's record up and takes it over unless its holder is another instance
  // whose heartbeat exists: the record is rewritten naming this instance, same wake-up.
  [[nodiscard]] Claim ClaimRecord(int64_t job_key);

  // Records that this instance's job waits until wake_ms.
  void Save(int64_t job_key, int64_t wake_ms);
  // Removes the job's record if this instance wrote or took one (else nothing is sent).
  void Remove(int64_t job_key);
  // Keeps the job's record but names no holder, so the next activation anywhere takes it
  // over at once: for a completion that could not be delivered.
  void Abandon(int64_t job_key);
  // Whether this instance wrote or took the job's record and has not removed it.
  bool Holds(int64_t job_key) const;

  // Writes the heartbeat once now and then renews it on a thread of its own.
  void StartHeartbeat();
  // Stops renewing and deletes the heartbeat, giving up waiting at `until`: a Redis that
  // does not answer in time is left to finish (or time out) on its own thread. Returns
  // whether that thread ended (the deletion was tried) in time.
  bool StopHeartbeat(std::chrono::steady_clock::time_point until);

 private:
  struct Heartbeat;
  void forget(int64_t job_key);

  const std::shared_ptr<redis::Client> redis_;
  const Clock& clock_;
  const std::string instance_id_;
  mutable std::mutex mutex_;
  // Jobs whose record this instance wrote or took, with their wake-up (guarded by mutex_);
  // other jobs (most jobs, those that complete at once) cost no command at their end.
  std::unordered_map<int64_t, int64_t> held_;
  std::shared_ptr<Heartbeat> heartbeat_;
};

}  // namespace marrick::delay
