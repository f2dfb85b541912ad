#pragma once

// `marrick waits`: the waits recorded in Redis, whichever instance holds them, soonest
// first: each job's keys, its wake-up, the time remaining, its holder and whether the
// holder's heartbeat is alive. It reads the deadline records (delay/deadline_record.h) with
// SCAN, on every master of a cluster, and never writes to Redis.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "redis/new_redis_db.h"

namespace marrick::waits {

// The command line's options.
struct WaitsOptions {
  std::string conf;  // the service's configuration file, read as `marrick explain` reads it
  std::optional<int64_t> process_instance;  // only this process instance's waits
  std::optional<int64_t> job;               // only this job's wait
  std::string due_within;                   // only waits due within it (due_within.h); empty: all
  int64_t limit = 1000;                     // the soonest this many; 0: every one, unsorted
  bool json = false;                        // one JSON array instead of the table
};

// Exit statuses.
inline constexpr int kExitListed = 0;
inline constexpr int kExitUsage = 2;  // usage, configuration, or Redis that does not answer

// The most a limit may be: the rows kept are its memory, about 530 bytes each (a million
// kept took 530 MB), so 100,000 hold about 50 MB. Every record, in any number, is listed
// with --limit 0, which keeps none.
inline constexpr int64_t kMaxLimit = 100'000;

// Each call to Redis (a scan step, a pipeline of reads, a connection) waits this long at
// most; a Redis that does not answer within it ends the command.
inline constexpr redis::RedisTimeouts kWaitsRedisTimeouts{.connect = std::chrono::seconds(2),
                                                          .read = std::chrono::seconds(2),
                                                          .write = std::chrono::seconds(2),
                                                          .pool_wait = std::chrono::seconds(2),
                                                          .pool_size = 1};

// Runs the command and returns its exit status. The listing goes to `out`; the reason of a
// failure, and the log's warnings and errors, to standard error.
int Waits(const WaitsOptions& options, std::FILE* out);

// Waits as the executable runs it: the stop signals that the service blocks end the
// command.
int RunWaits(const WaitsOptions& options);

}  // namespace marrick::waits
