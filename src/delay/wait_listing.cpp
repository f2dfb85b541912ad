/*
 * Lists and counts the waits held in memory. For a listing, Visit filters each wait and sets
 * candidates aside, AfterChunk offers them to a bounded collection of the soonest, and Rows turns
 * what was kept into text once the visit is over. Counting needs no such stages and adds up each
 * wait as it is visited.
 */
#include "delay/wait_listing.h"

#include "base/time_text.h"
#include "json/json.h"

namespace marrick::delay {

namespace {

using Steady = std::chrono::steady_clock;

int64_t UnixMs(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string_view WaitStateName(WaitState state, bool wake_passed) {
  // Completion outranks the clock: a completing wait is never named due, even though its wake-up
  // has passed.
  if (state == WaitState::kCompleting) return "completing";
  return wake_passed ? "due" : "waiting";
}

WaitLister::WaitLister(const WaitListQuery& query)
    : process_instance_(query.process_instance), soonest_(query.limit) {
  // Room for a full chunk, which AfterChunk empties without giving up the capacity, so push_back
  // in Visit need not allocate.
  candidates_.reserve(WaitTable::kChunkEntries);
}

void WaitLister::Visit(const HeldJob& job, Steady::time_point wake, WaitState state) {
  if (process_instance_ && job.process_instance_key != *process_instance_) return;
  Kept kept{.wake_ms = job.wake_ms,
            .key = job.key,
            .process_instance_key = job.process_instance_key,
            .element_instance_key = job.element_instance_key,
            .wake = wake,
            .state = state};
  // Against the heap as it was before the chunk: a few more set aside than kept. The texts'
  // handles are copied only for those.
  if (!soonest_.WouldKeep(kept)) return;
  kept.process_id = job.process_id;
  kept.element_id = job.element_id;
  candidates_.push_back(std::move(kept));
}

void WaitLister::AfterChunk() {
  // A candidate can still be refused here, since earlier ones of the same chunk may have taken the
  // last places.
  for (Kept& kept : candidates_) soonest_.Offer(std::move(kept));
  candidates_.clear();
}

std::vector<WaitListRow> WaitLister::Rows(const ListingHolder& holder, ListedAt at) {
  // Takes in candidates still set aside, in case the last Visit was not followed by AfterChunk;
  // with none left it does nothing.
  AfterChunk();
  std::vector<WaitListRow> rows;
  const std::vector<Kept> kept = soonest_.Take();
  rows.reserve(kept.size());
  const int64_t now_ms = UnixMs(at.wall);
  for (const Kept& wait : kept) {
    rows.push_back(WaitListRow{
        .job_key = std::to_string(wait.key),
        .process_instance_key = std::to_string(wait.process_instance_key),
        .element_instance_key = std::to_string(wait.element_instance_key),
        .wake_up = LocalDateTimeText(Clock::time_point(std::chrono::milliseconds(wait.wake_ms))),
        .wake_up_ms = wait.wake_ms,
        .remaining_ms = wait.wake_ms - now_ms,
        .holder = holder.id,
        .holder_host = holder.host,
        .bpmn_process_id = std::string(wait.process_id.view()),
        .element_id = std::string(wait.element_id.view()),
        .state = std::string(WaitStateName(wait.state, wait.wake <= at.steady))});
  }
  return rows;
}

std::vector<WaitListRow> ListWaits(const WaitSet& waits, const WaitListQuery& query,
                                   const ListingHolder& holder, ListedAt at) {
  WaitLister lister(query);
  waits.VisitWaits([&](const HeldJob& job, Steady::time_point wake,
                       WaitState state) { lister.Visit(job, wake, state); },
                   [&] { lister.AfterChunk(); });
  return lister.Rows(holder, at);
}

std::string WaitRowsJson(std::span<const WaitListRow> rows) {
  // Without this case an empty list would come out with a blank line between the brackets.
  if (rows.empty()) return "[]\n";
  std::string out = "[\n";
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += ",\n";
    // Every member is text, an integer, a boolean or null: writing cannot fail.
    out += json::Marshal(rows[i]).value_or("null");
  }
  out += "\n]\n";
  return out;
}

metrics::WaitsDue CountWaitsDue(const WaitSet& waits, Steady::time_point now) {
  metrics::WaitsDue due;
  // One `now` serves the whole visit, so waits in different chunks are measured against the same
  // moment.
  waits.VisitWaits([&](const HeldJob&, Steady::time_point wake, WaitState state) {
    CountWait(due, wake, state, now);
  });
  return due;
}

}  // namespace marrick::delay
