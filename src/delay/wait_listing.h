#pragma once

// This instance's waits as the admin listener's GET /waits lists them, and as the gauge
// marrick_waits_due counts them: read from the wait set's memory, so that waits without a
// record (records off, Redis away, a record still owed) are there too. Both visit the set a
// chunk of its table at a time (WaitSet::VisitWaits): a million waits never hold its lock
// for longer than one chunk, and a listing keeps only its `limit` soonest while visiting.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/soonest.h"
#include "delay/wait_set.h"
#include "json/record.h"
#include "metrics/metrics.h"

namespace marrick::delay {

// Which waits are listed.
struct WaitListQuery {
  std::optional<int64_t> process_instance;  // this process instance's alone
  size_t limit = 100;                       // the soonest this many; below 1: one
};

// The instance that holds every wait listed: this one.
struct ListingHolder {
  std::optional<std::string> id;  // the deadline records' instance id; none without records
  std::string host;               // what its heartbeat names: "<host name> <pid>"
};

// Where a wait is: "waiting" (its wake-up ahead), "due" (its wake-up passed, the completion
// not begun yet) or "completing" (the completion under way).
std::string_view WaitStateName(WaitState state, bool wake_passed);

// One wait as listed: the fields of `marrick waits --json` (waits/wait_rows.h), in its
// order, then the job's process and element ids and where the wait is.
struct WaitListRow {
  std::string job_key;  // decimal texts, as in `marrick waits`
  std::string process_instance_key;
  std::string element_instance_key;
  std::string wake_up;  // local "YYYY-MM-DD HH:mm:ss"
  int64_t wake_up_ms = 0;
  int64_t remaining_ms = 0;  // negative: the wake-up has passed
  std::optional<std::string> holder;
  std::optional<std::string> holder_host;
  bool holder_alive = true;     // the holder is the process answering
  std::string bpmn_process_id;  // empty while completing: the completion holds it
  std::string element_id;       // likewise
  std::string state;            // WaitStateName

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field{"job_key", &WaitListRow::job_key},
                      json::Field{"process_instance_key", &WaitListRow::process_instance_key},
                      json::Field{"element_instance_key", &WaitListRow::element_instance_key},
                      json::Field{"wake_up", &WaitListRow::wake_up},
                      json::Field{"wake_up_ms", &WaitListRow::wake_up_ms},
                      json::Field{"remaining_ms", &WaitListRow::remaining_ms},
                      json::Field{"holder", &WaitListRow::holder},
                      json::Field{"holder_host", &WaitListRow::holder_host},
                      json::Field{"holder_alive", &WaitListRow::holder_alive},
                      json::Field{"bpmn_process_id", &WaitListRow::bpmn_process_id},
                      json::Field{"element_id", &WaitListRow::element_id},
                      json::Field{"state", &WaitListRow::state});
};

// The moment a listing is taken, on both clocks: the wall clock for the time remaining, the
// steady one (the wait set's) for whether a wake-up has passed.
struct ListedAt {
  Clock::time_point wall;
  std::chrono::steady_clock::time_point steady;
  static ListedAt Now(const Clock& clock = DefaultClock()) {
    return {clock.Now(), std::chrono::steady_clock::now()};
  }
};

// The `limit` soonest waits held that pass the query, soonest wake-up first (the job key
// orders equal ones), waiting and completing alike. The rows are built after the visit,
// outside the set's lock.
std::vector<WaitListRow> ListWaits(const WaitSet& waits, const WaitListQuery& query,
                                   const ListingHolder& holder, ListedAt at = ListedAt::Now());

// The visit behind ListWaits in its three parts, for a caller that drives
// WaitSet::VisitWaits itself (the benchmark times each chunk): Visit under the set's lock,
// AfterChunk with it released, Rows once the visit is over.
class WaitLister {
 public:
  explicit WaitLister(const WaitListQuery& query);

  // Sets aside a wait that may be among the soonest, in room made beforehand: under the
  // lock nothing allocates, whatever the limit.
  void Visit(const HeldJob& job, std::chrono::steady_clock::time_point wake, WaitState state);
  // Keeps the soonest of those set aside (keeping allocates).
  void AfterChunk();
  // The rows of the waits kept, soonest first.
  std::vector<WaitListRow> Rows(const ListingHolder& holder, ListedAt at);

 private:
  // A wait kept: what its row needs, read under the set's lock.
  struct Kept {
    int64_t wake_ms = 0;
    int64_t key = 0;
    int64_t process_instance_key = 0;
    int64_t element_instance_key = 0;
    std::chrono::steady_clock::time_point wake;
    WaitState state = WaitState::kWaiting;
    InternedText process_id;
    InternedText element_id;
  };
  struct Sooner {
    bool operator()(const Kept& a, const Kept& b) const {
      return a.wake_ms != b.wake_ms ? a.wake_ms < b.wake_ms : a.key < b.key;
    }
  };
  struct KeyOf {
    int64_t operator()(const Kept& kept) const { return kept.key; }
  };

  const std::optional<int64_t> process_instance_;
  Soonest<Kept, Sooner, KeyOf> soonest_;
  std::vector<Kept> candidates_;  // set aside during a chunk
};

// The rows as one JSON array, an object per line, as `marrick waits --json` writes them.
std::string WaitRowsJson(std::span<const WaitListRow> rows);

// The waits held by how soon they end: each wait counted with CountWait.
metrics::WaitsDue CountWaitsDue(const WaitSet& waits, std::chrono::steady_clock::time_point now =
                                                          std::chrono::steady_clock::now());

// Counts one wait by how soon it ends: a completing one as due.
inline void CountWait(metrics::WaitsDue& due, std::chrono::steady_clock::time_point wake,
                      WaitState state, std::chrono::steady_clock::time_point now) {
  due.Add(state == WaitState::kCompleting ? std::chrono::nanoseconds(0) : wake - now);
}

}  // namespace marrick::delay
