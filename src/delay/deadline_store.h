#pragma once

// Durable deadlines: a waiting job's wake-up kept in Redis, so that the wait outlives the
// instance that began it (a stop, a crash), and any instance that later receives the job
// waits for the recorded time instead of resolving it again. Record texts and keys are in
// deadline_record.h; the instances' heartbeats in heartbeat.h.
//
// Nothing here is on a job's critical path. Reads go out once per activation batch, in one
// pipeline (one per master in a cluster); writes are owed to a writer thread, which sends
// what is owed in pipelines; every call has the short time-outs of kDeadlineRedisTimeouts
// on a client of its own; and the breaker stops all calls to a Redis that is away, the
// writer alone probing it again.
// While Redis is away, waits live in memory and the writer keeps what it owes (at most one
// write per job held), and sends it once Redis answers.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "delay/deadline_record.h"
#include "delay/held_job.h"
#include "delay/redis_breaker.h"
#include "errors/error.h"
#include "redis/client.h"
#include "redis/new_redis_db.h"

namespace marrick::delay {

// The deadline records' own Redis client: a command answered within about 250 ms on
// loopback, or it fails and counts against the breaker. A stalled server (paused, its
// connections open) so costs at most a quarter second per batch, and a few of them open
// the breaker.
inline constexpr redis::RedisTimeouts kDeadlineRedisTimeouts{
    .connect = std::chrono::milliseconds(250),
    .read = std::chrono::milliseconds(250),
    .write = std::chrono::milliseconds(250),
    .pool_wait = std::chrono::milliseconds(250),
    .pool_size = 8};

// How long a record outlives its wake-up (a record taken over after it still lives
// kMinimumRecordLife), and how long a tombstone lives: twice the job time-out, so that every
// copy of a completed job that the engine handed out before the completion has met it.
inline constexpr std::chrono::hours kRecordAfterLife{24};
inline constexpr std::chrono::minutes kMinimumRecordLife{10};
inline constexpr std::chrono::minutes kTombstoneLife{10};

class DeadlineStore {
 public:
  // Called on the thread that sent the write, when a write that began or took over a wait
  // did not land on the record it expected: `found` is the record there now (unknown when it
  // could not be read). Called on the thread that owed it when it meets the job's tombstone
  // still owed here.
  using OnLost = std::function<void(int64_t job_key, RecordRead found)>;
  // Called likewise when such a write was made.
  using OnWritten = std::function<void(int64_t job_key)>;
  // Called once for each tombstone that Completed said would be reported: when it was
  // written, or when sending it failed (it stays owed then).
  using OnEnded = std::function<void(int64_t job_key)>;

  // `instance_id` empty: a new one (NewInstanceId).
  DeadlineStore(std::shared_ptr<redis::Client> redis, DeadlineKeys keys,
                std::string instance_id = {},
                std::chrono::milliseconds breaker_pause = RedisBreaker::kDefaultPause);
  ~DeadlineStore();
  DeadlineStore(const DeadlineStore&) = delete;
  DeadlineStore& operator=(const DeadlineStore&) = delete;

  // 16 random hexadecimal digits, new for each process lifetime.
  static std::string NewInstanceId();

  const std::string& instance_id() const { return instance_id_; }
  const DeadlineKeys& keys() const { return keys_; }
  RedisBreaker& breaker() { return breaker_; }
  const std::shared_ptr<redis::Client>& redis() const { return redis_; }

  // The records of these jobs, one per key; a key answered with an error reply is unknown.
  // Fails when Redis could not be asked (the breaker is open: nothing is sent) or did not
  // answer at all. Every error reply counts against the breaker.
  [[nodiscard]] Result<std::vector<RecordRead>> Read(std::span<const int64_t> job_keys);
  // Whether each of these instances' heartbeats exists. Fails as Read does.
  [[nodiscard]] Result<std::vector<Liveness>> Alive(std::span<const std::string> instance_ids);

  // The record of this instance for the wait, holding it until its wake-up.
  DeadlineRecord RecordFor(const WaitRecord& wait) const;

  // Writes, owed to the writer; a write of a job replaces the one it owes for the job. A
  // write that Redis refuses (an error reply) or does not answer stays owed, and the breaker
  // hears of it.
  // The wait began: its record, written only where there is none (SET NX).
  void Create(const WaitRecord& wait);
  // The wait began on a record found (another's, a dead holder's, an earlier form, or
  // another job's): it is replaced if it still reads `found`.
  void TakeOver(const WaitRecord& wait, std::string found);
  // The completion was delivered: a tombstone replaces the record. Returns whether OnEnded
  // will report it, so that the job's key can stay held until a late copy of the job finds
  // the tombstone; false (nothing will be reported) without a writer or while the breaker
  // is open, when waiting for Redis would hold keys for as long as it is away.
  [[nodiscard]] bool Completed(const WaitRecord& wait);
  // The job was failed for its own reasons: its record goes, so that the job is resolved
  // anew when it comes back.
  void Gone(int64_t job_key);

  // Starts the writer's thread.
  void StartWriter(OnLost on_lost, OnWritten on_written = nullptr, OnEnded on_ended = nullptr);
  // Sends what is owed now, on the calling thread, giving up at `until` or when the
  // breaker is open; whether nothing is owed any more.
  bool Flush(std::chrono::steady_clock::time_point until);
  // Ends the writer's thread, waiting for a write in flight until `until`; whether the
  // thread ended (if not, it is left to end on its own and the store must outlive it). What
  // is still owed is dropped.
  bool StopWriter(std::chrono::steady_clock::time_point until);
  // Writes owed and not yet sent.
  size_t Owed() const;
  // Whether the job's tombstone is owed: it was completed here while Redis was away.
  bool OwesTombstone(int64_t job_key) const;

 private:
  struct Write {
    enum class Kind { kCreate, kReplace, kSet, kDelete };  // kSet: only tombstones
    Kind kind = Kind::kSet;
    std::string value;     // kCreate, kReplace, kSet
    std::string expected;  // kReplace: replaced only while the record reads this
    std::chrono::milliseconds life{0};
    bool report_lost = false;   // OnLost on a lost kCreate or kReplace
    bool report_ended = false;  // OnEnded once sent (a tombstone)
  };
  using Writes = std::vector<std::pair<int64_t, Write>>;
  // Sends one pipeline of reads, nothing while the breaker is open; the breaker hears how
  // it went, error replies included.
  Result<std::vector<redis::Reply>> readAll(std::vector<redis::Command> commands);
  void owe(int64_t job_key, Write write);
  // Needs mutex_. Returns the tombstone owed when a start met it (the start is dropped).
  std::optional<std::string> oweLocked(int64_t job_key, Write write);
  void requeue(Writes& writes);
  Writes takeOwedLocked();  // needs mutex_
  // Sends the writes, keeps those not written for the next try, and ends sending_; whether
  // Redis answered.
  bool sendAndRelease(Writes& writes);
  // Sends the writes; whether Redis answered. The writes it did not make are left in
  // `writes` (all of them when Redis did not answer). Only while sending_ is this caller's.
  bool send(Writes& writes);
  void runWriter();
  // Reports a failed call to the breaker, and wakes the writer to probe.
  void failed(const Error& error);
  // Tells the breaker how a pipeline Redis answered went: any error reply is a failure.
  void answered(const std::vector<redis::Reply>& replies);
  std::chrono::milliseconds recordLife(int64_t wake_ms) const;

  const std::shared_ptr<redis::Client> redis_;
  const DeadlineKeys keys_;
  const std::string instance_id_;
  RedisBreaker breaker_;
  OnLost on_lost_;
  OnWritten on_written_;
  OnEnded on_ended_;

  mutable std::mutex mutex_;
  std::condition_variable owed_cv_;          // a write is owed, or stopping_
  std::unordered_map<int64_t, Write> owed_;  // by job key; guarded by mutex_
  // When owed_ last became non-empty; guarded by mutex_.
  std::chrono::steady_clock::time_point first_owed_at_;
  bool stopping_ = false;      // guarded by mutex_
  bool writer_ended_ = false;  // guarded by mutex_
  // A pipeline is on its way (the writer's or Flush's): one sender at a time, so that a
  // job's writes keep their order. Guarded by mutex_.
  bool sending_ = false;
  std::thread writer_;
};

}  // namespace marrick::delay
