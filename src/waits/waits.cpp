/*
 * Runs the listing command from its options to its exit status. Options and configuration are
 * settled before Redis is opened. A limit of 0 then streams rows as the scan finds them, while a
 * higher one gathers the soonest waits, looks up their holders once and prints at the end. A
 * failure travels in a Status, and when reading fails End is skipped, so no total line closes a
 * partial listing.
 */
#include "waits/waits.h"

#include <fmt/format.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "delay/deadline_record.h"
#include "logging/logger.h"
#include "shell/config_loader.h"
#include "waits/due_within.h"
#include "waits/soonest_waits.h"
#include "waits/wait_reader.h"
#include "waits/wait_rows.h"

namespace marrick::waits {
namespace {

// Failures of reading and writing end here as well as wrong options, so they share one exit
// status.
int Usage(std::string_view message) {
  fmt::print(stderr, "marrick waits: {}\n", message);
  return kExitUsage;
}

int64_t UnixMillis(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Whether everything written to `out` so far went out (a closed pipe, a full disk).
Status Written(std::FILE* out) {
  if (std::ferror(out) == 0) return {};
  // errno is taken before formatting can change it; when it is 0, strerror would name no error, so
  // a plain text is used.
  const int error = errno;
  return Fail(fmt::format("writing the listing: {}",
                          error != 0 ? std::strerror(error) : "the write failed"));
}

}  // namespace

int Waits(const WaitsOptions& options, std::FILE* out) {
  if (options.limit < 0 || options.limit > kMaxLimit) {
    return Usage(fmt::format("--limit: {} is not between 0 and {} (0 lists every record)",
                             options.limit, kMaxLimit));
  }
  // Taken before the configuration loads and Redis is opened, so the time those need does not move
  // the --due-within limit.
  const auto started = std::chrono::system_clock::now();
  WaitFilter filter{.process_instance = options.process_instance, .job = options.job};
  if (!options.due_within.empty()) {
    auto within = ParseDueWithin(options.due_within);
    if (!within) return Usage("--due-within: " + within.error().text());
    // With a start at 1,000,000 ms, 90s gives 1,090,000; a wait due at 999,000 passes as well,
    // being overdue.
    filter.due_by_ms = UnixMillis(started) + within->count();
  }

  auto config = shell::LoadCommandConfig(options.conf);
  if (!config) return Usage(config.error().text());
  // The listing is the output; the log shows warnings and errors on standard error only,
  // whatever the Log section says.
  logging::SetLevel(static_cast<uint32_t>(logging::Level::kWarning));
  logging::SetOutput(logging::StderrSink());
  if (!config->DurableDeadlines) {
    fmt::print(stderr,
               "marrick waits: DurableDeadlines is off in {}: instances of this configuration "
               "keep no records, and their waits are not listed\n",
               options.conf);
  }
  auto opened = redis::OpenRedis(config->Redis, kWaitsRedisTimeouts);
  if (!opened) return Usage(opened.error().text());
  // The reader and the lookup below hold references to this client, so it has to outlive both.
  std::shared_ptr<redis::CommandClient> redis = std::move(*opened);
  const delay::DeadlineKeys keys(config->DeadlineKeyPrefix);
  WaitReader reader(*redis, keys);
  HolderLookup holders(*redis, keys);

  Status listed;
  Totals totals;
  if (options.limit == 0) {
    // Streamed: each scan step's rows are written before the next step is read, so memory
    // stays that of one step however many records there are.
    totals.sorted = false;
    auto writer = options.json ? JsonWriter(out) : TableWriter(out, kStreamWidths);
    listed = reader.Read(filter, [&](std::vector<RecordedWait>& waits) -> Status {
      // Find knows only holders already looked up; without this step their rows would show them as
      // not alive.
      if (auto looked_up = holders.Lookup(waits); !looked_up) return looked_up;
      const auto now = std::chrono::system_clock::now();
      for (const RecordedWait& wait : waits) {
        writer->Add(RowOf(wait, holders.Find(wait.holder), now));
      }
      totals.shown += waits.size();
      // Checking after each step ends the scan early once the output cannot be written.
      return Written(out);
    });
    totals.found = totals.shown;
    totals.not_records = reader.counts().not_records;
    if (listed) writer->End(totals);
  } else {
    SoonestWaits soonest(static_cast<size_t>(options.limit));
    listed = reader.Read(filter, [&](std::vector<RecordedWait>& waits) -> Status {
      // Only the waits that survive the limit need their holders, so no heartbeat is read during
      // the scan.
      for (RecordedWait& wait : waits) soonest.Offer(std::move(wait));
      return {};
    });
    totals.found = soonest.offered();
    std::vector<RecordedWait> kept = soonest.Take();
    // Heartbeats are read once the scan is over, so that "alive" is as fresh as the listing.
    if (listed) listed = holders.Lookup(kept);
    if (listed) {
      const auto now = std::chrono::system_clock::now();
      std::vector<WaitRow> rows;
      rows.reserve(kept.size());
      for (const RecordedWait& wait : kept) {
        rows.push_back(RowOf(wait, holders.Find(wait.holder), now));
      }
      size_t widths[kColumns];
      FitWidths(rows, widths);
      auto writer = options.json ? JsonWriter(out) : TableWriter(out, widths);
      for (const WaitRow& row : rows) writer->Add(row);
      totals.shown = rows.size();
      totals.not_records = reader.counts().not_records;
      writer->End(totals);
    }
  }
  // Catches a failure in what was written last; End has flushed the stream, so a full disk shows
  // by now.
  if (listed) listed = Written(out);
  (void)redis->Close();
  if (!listed) return Usage(listed.error().text());
  return kExitListed;
}

int RunWaits(const WaitsOptions& options) {
  // A blocked signal stays blocked until the mask changes; with an empty mask an interrupt can
  // reach this thread during a long scan.
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  return Waits(options, stdout);
}

}  // namespace marrick::waits
