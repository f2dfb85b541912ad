#pragma once

// The rows `marrick waits` prints, and its two outputs: an aligned table with a total line
// for people, one JSON array of objects for tools (docs/operations.md).

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "base/clock.h"
#include "errors/error.h"
#include "json/json.h"
#include "json/record.h"
#include "waits/wait_reader.h"

namespace marrick::waits {

// One wait as shown. Keys are decimal texts, so that tools reading JSON numbers as doubles
// (exact only up to 2^53) keep them whole: the engine's keys grow past that with the
// partition count.
struct WaitRow {
  std::string job_key;
  std::string process_instance_key;  // empty for a record of the earlier form
  std::string element_instance_key;  // likewise
  std::string wake_up;               // local "YYYY-MM-DD HH:mm:ss"
  int64_t wake_up_ms = 0;
  int64_t remaining_ms = 0;                // wake-up minus now; negative: overdue
  std::optional<std::string> holder;       // none for a record that names no holder
  std::optional<std::string> holder_host;  // the live heartbeat's "<host name> <pid>"
  std::optional<bool> holder_alive;        // whether the holder's heartbeat exists

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field{"job_key", &WaitRow::job_key},
      json::Field{"process_instance_key", &WaitRow::process_instance_key},
      json::Field{"element_instance_key", &WaitRow::element_instance_key},
      json::Field{"wake_up", &WaitRow::wake_up}, json::Field{"wake_up_ms", &WaitRow::wake_up_ms},
      json::Field{"remaining_ms", &WaitRow::remaining_ms}, json::Field{"holder", &WaitRow::holder},
      json::Field{"holder_host", &WaitRow::holder_host},
      json::Field{"holder_alive", &WaitRow::holder_alive});
};

// The row of a wait at `now`; `holder` is its holder's state (nullptr: not known, shown as
// not alive).
WaitRow RowOf(const RecordedWait& wait, const HolderState* holder, Clock::time_point now);

// What the total line says.
struct Totals {
  uint64_t shown = 0;
  uint64_t found = 0;  // waits that passed the filter (shown, and those past the limit)
  bool sorted = true;  // soonest first; false: in the order found (--limit 0)
  uint64_t not_records = 0;
};

// "3 waits, soonest first", "1000 waits shown, the soonest of 12345", "12345 waits, in the
// order found"; then ", N keys that hold no record left out" when there were any.
std::string TotalLine(const Totals& totals);

// Rows written as they come; nothing before the first row or the end. Writes go to a stdio
// stream; a failed write shows in the stream's error flag (the caller checks it).
class RowWriter {
 public:
  virtual ~RowWriter() = default;
  virtual void Add(const WaitRow& row) = 0;
  virtual void End(const Totals& totals) = 0;
};

// The table's columns, and the widths a streamed table uses: those of the widest value
// expected (19-digit keys, 13-digit milliseconds, 16-digit holder ids); a longer value
// pushes its row's later cells right.
inline constexpr int kColumns = 9;
inline constexpr std::string_view kHeadings[kColumns] = {
    "JOB KEY",    "PROCESS INSTANCE", "ELEMENT INSTANCE", "WAKE-UP (LOCAL)",
    "WAKE-UP MS", "REMAINING",        "HOLDER",           "ALIVE",
    "HOST"};
inline constexpr size_t kStreamWidths[kColumns] = {19, 19, 19, 19, 13, 16, 16, 5, 0};

// The cells of a row in the table: "-" where there is no holder, nor a live heartbeat.
std::array<std::string, kColumns> Cells(const WaitRow& row);

// An aligned table: a heading line, one line per row and the total line. Columns are two
// blanks apart, each as wide as `widths` says (or its heading, if wider); the last is not
// padded.
std::unique_ptr<RowWriter> TableWriter(std::FILE* out, const size_t (&widths)[kColumns]);
// The widths that fit these rows.
void FitWidths(std::span<const WaitRow> rows, size_t (&widths)[kColumns]);

// One JSON array, each object on a line of its own, members in the order of WaitRow.
std::unique_ptr<RowWriter> JsonWriter(std::FILE* out);

}  // namespace marrick::waits
