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

// The rows as one JSON array, an object per line, as `marrick waits --json` writes them.
std::string WaitRowsJson(std::span<const WaitListRow> rows);

// The waits held by how soon they end.
metrics::WaitsDue CountWaitsDue(const WaitSet& waits, std::chrono::steady_clock::time_point now =
                                                          std::chrono::steady_clock::now());

}  // namespace marrick::delay
