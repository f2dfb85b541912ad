#pragma once

// The waits recorded in Redis, read as `marrick waits` lists them: the deadline records of
// one deployment (delay/deadline_record.h) and their holders' heartbeats. Nothing here
// writes to Redis, and a reply that refuses a command is a failure, never "no record" or
// "holder dead".

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "delay/deadline_record.h"
#include "errors/error.h"
#include "redis/client.h"

namespace marrick::waits {

// One wait as its record tells it.
struct RecordedWait {
  int64_t job_key = 0;
  int64_t wake_ms = 0;  // the wake-up, unix milliseconds
  std::string holder;   // the holding instance's id; empty: none
  int64_t process_instance_key = 0;
  int64_t element_instance_key = 0;
  bool legacy = false;  // the earlier two-field form, which names no instance keys
};

// Soonest first; the job key orders waits due at the same millisecond.
inline bool Sooner(const RecordedWait& a, const RecordedWait& b) {
  return a.wake_ms != b.wake_ms ? a.wake_ms < b.wake_ms : a.job_key < b.job_key;
}

// Which waits are listed. A record of the earlier form has no process instance, so a
// process-instance filter leaves it out.
struct WaitFilter {
  std::optional<int64_t> process_instance;
  std::optional<int64_t> job;        // this job's record alone, read without a scan
  std::optional<int64_t> due_by_ms;  // a wake-up at or before this, unix ms (overdue ones too)

  bool Passes(const RecordedWait& wait) const;
};

// What a reading met.
struct ReadCounts {
  uint64_t keys = 0;        // record keys read
  uint64_t waits = 0;       // waits that passed the filter
  uint64_t tombstones = 0;  // completed jobs' records, left out
  // Keys under the records' prefix whose name is no job key, or whose value is no record
  // (or longer than kMaxValueBytes); left out.
  uint64_t not_records = 0;
};

// The keys each scan step asks for (SCAN's COUNT) and so about the records of one pipeline
// of reads.
inline constexpr int kScanCount = 1000;
// The most of a value read: a record or a heartbeat holds well under 100 bytes; a longer
// value under those keys is none, and reading no more of it bounds a batch's memory
// whatever the keys hold.
inline constexpr size_t kMaxValueBytes = 255;

// Reads a deployment's deadline records: a scan of the keys under the records' prefix
// (every master of a cluster), each step's values read in one pipeline.
class WaitReader {
 public:
  // Called with each step's waits that passed the filter (possibly none); a failure it
  // returns ends the reading with that failure.
  using Batch = std::function<Status(std::vector<RecordedWait>& waits)>;

  WaitReader(redis::Client& redis, delay::DeadlineKeys keys, int scan_count = kScanCount);

  // Reads every record (or, for filter.job, that job's one record) and hands the waits on.
  // A key seen twice by the scan (SCAN may return a key more than once while Redis resizes
  // its table) is handed on twice. Fails with "scanning <pattern>: <reason>" or "reading
  // <key>: <reason>".
  [[nodiscard]] Status Read(const WaitFilter& filter, const Batch& each);

  const ReadCounts& counts() const { return counts_; }

 private:
  // Reads the values of `keys` (record keys and their job keys) and hands on the waits.
  [[nodiscard]] Status readStep(std::span<const std::pair<std::string, int64_t>> keys,
                                const WaitFilter& filter, const Batch& each);

  redis::Client& redis_;
  const delay::DeadlineKeys keys_;
  const std::string record_prefix_;  // "<prefix>deadline:"
  const int scan_count_;
  ReadCounts counts_;
};

// What a holder's heartbeat says.
struct HolderState {
  bool alive = false;  // the heartbeat exists
  std::string host;    // its text, "<host name> <pid>"; empty when it does not exist
};

// The holders' heartbeats, looked up in pipelines (EXISTS and the value of each) and kept, so
// that a holder of many waits is asked about once.
class HolderLookup {
 public:
  // `max_kept`: the most holders kept; when a lookup would pass it, those kept are dropped
  // first (each costs a heartbeat key to read again). A lookup's own holders are always kept
  // until the next one.
  HolderLookup(redis::Client& redis, delay::DeadlineKeys keys, size_t max_kept = 4096);

  // Looks up the holders of these waits not known yet, in one pipeline. Fails with
  // "reading <key>: <reason>".
  [[nodiscard]] Status Lookup(std::span<const RecordedWait> waits);
  // The state of a holder looked up; nullptr for none ("") or one not looked up.
  const HolderState* Find(const std::string& holder) const;

 private:
  redis::Client& redis_;
  const delay::DeadlineKeys keys_;
  const size_t max_kept_;
  std::unordered_map<std::string, HolderState> known_;
};

}  // namespace marrick::waits
