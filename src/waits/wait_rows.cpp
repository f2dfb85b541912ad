/*
 * Turns recorded waits into rows and writes them as a table or a JSON array. RowOf joins a wait
 * with its holder's state, and Cells makes a row's texts for both FitWidths and the table, so that
 * measured and printed widths agree. A writer takes Add for each row and then End once; a flag in
 * each writer tells whether its opening has been written yet.
 */
#include "waits/wait_rows.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/time_text.h"

namespace marrick::waits {
namespace {

std::string Count(uint64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

class Table final : public RowWriter {
 public:
  Table(std::FILE* out, const size_t (&widths)[kColumns]) : out_(out) {
    // The width 0 that kStreamWidths gives the last column becomes 4 here, the length of HOST.
    for (int i = 0; i < kColumns; ++i) widths_[i] = std::max(widths[i], kHeadings[i].size());
  }

  void Add(const WaitRow& row) override {
    Headings();
    Line(Cells(row));
  }

  void End(const Totals& totals) override {
    Headings();
    fmt::print(out_, "{}\n", TotalLine(totals));
    std::fflush(out_);
  }

 private:
  // Written with the first row or the total line, so that a listing that fails before
  // either writes nothing.
  void Headings() {
    if (headed_) return;
    headed_ = true;
    std::array<std::string, kColumns> headings;
    for (int i = 0; i < kColumns; ++i) headings[i] = std::string(kHeadings[i]);
    Line(headings);
  }

  void Line(const std::array<std::string, kColumns>& cells) {
    std::string line;
    for (int i = 0; i < kColumns; ++i) {
      if (i > 0) line += "  ";
      line += cells[i];
      // The size test matters beyond looks: the subtraction is unsigned, and a cell longer than
      // its column would wrap it to a huge count of blanks.
      if (i + 1 < kColumns && cells[i].size() < widths_[i]) {
        line.append(widths_[i] - cells[i].size(), ' ');
      }
    }
    // A last cell that is empty leaves no blanks behind.
    line.erase(line.find_last_not_of(' ') + 1);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), out_);
  }

  std::FILE* const out_;
  size_t widths_[kColumns];
  bool headed_ = false;
};

class Json final : public RowWriter {
 public:
  explicit Json(std::FILE* out) : out_(out) {}

  // The separator goes ahead of each object, because a row cannot know whether another follows it.
  void Add(const WaitRow& row) override {
    // Every member is text, an integer, a boolean or null: writing cannot fail.
    std::string line = first_ ? "[\n" : ",\n";
    first_ = false;
    line += json::Marshal(row).value_or("null");
    std::fwrite(line.data(), 1, line.size(), out_);
  }

  void End(const Totals&) override {
    // Without a row the opening bracket is still unwritten, so both are written here. A listing
    // that fails after its first row never gets here, and its array stays unclosed.
    std::fputs(first_ ? "[]\n" : "\n]\n", out_);
    std::fflush(out_);
  }

 private:
  std::FILE* const out_;
  bool first_ = true;
};

}  // namespace

WaitRow RowOf(const RecordedWait& wait, const HolderState* holder, Clock::time_point now) {
  const auto wake = Clock::time_point(std::chrono::milliseconds(wait.wake_ms));
  WaitRow row{
      .job_key = std::to_string(wait.job_key),
      .wake_up = LocalDateTimeText(wake),
      .wake_up_ms = wait.wake_ms,
      .remaining_ms =
          wait.wake_ms -
          std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count()};
  // For the earlier form both keys stay empty texts, so a missing key is not shown as the number
  // 0.
  if (!wait.legacy) {
    row.process_instance_key = std::to_string(wait.process_instance_key);
    row.element_instance_key = std::to_string(wait.element_instance_key);
  }
  if (!wait.holder.empty()) {
    row.holder = wait.holder;
    // A named holder always gets true or false, false also when its state is not known; the value
    // stays unset only when the record names no holder.
    row.holder_alive = holder != nullptr && holder->alive;
    if (holder != nullptr && holder->alive) row.holder_host = holder->host;
  }
  return row;
}

std::string TotalLine(const Totals& totals) {
  std::string line;
  if (!totals.sorted) {
    line = Count(totals.shown, "wait", "waits") + ", in the order found";
  } else if (totals.shown < totals.found) {
    // A limit has cut the list: 1 shown of 5 found gives "1 wait shown, the soonest of 5".
    line = fmt::format("{} shown, the soonest of {}", Count(totals.shown, "wait", "waits"),
                       totals.found);
  } else {
    line = Count(totals.shown, "wait", "waits") + ", soonest first";
  }
  if (totals.not_records > 0) {
    line += "; " + Count(totals.not_records, "key that holds", "keys that hold") +
            " no record left out";
  }
  return line;
}

// Cells, headings and widths are matched by index alone, so a column added or moved here must
// change in kHeadings, kStreamWidths and kColumns too.
std::array<std::string, kColumns> Cells(const WaitRow& row) {
  return {row.job_key,
          row.process_instance_key,
          row.element_instance_key,
          row.wake_up,
          std::to_string(row.wake_up_ms),
          DurationText(std::chrono::milliseconds(row.remaining_ms)),
          row.holder.value_or("-"),
          !row.holder_alive   ? "-"
          : *row.holder_alive ? "yes"
                              : "no",
          row.holder_host.value_or("-")};
}

std::unique_ptr<RowWriter> TableWriter(std::FILE* out, const size_t (&widths)[kColumns]) {
  return std::make_unique<Table>(out, widths);
}

void FitWidths(std::span<const WaitRow> rows, size_t (&widths)[kColumns]) {
  // Starting from the headings fills every width, so an empty list of rows still gives usable
  // ones.
  for (int i = 0; i < kColumns; ++i) widths[i] = kHeadings[i].size();
  for (const WaitRow& row : rows) {
    const auto cells = Cells(row);
    for (int i = 0; i < kColumns; ++i) widths[i] = std::max(widths[i], cells[i].size());
  }
}

std::unique_ptr<RowWriter> JsonWriter(std::FILE* out) {
  return std::make_unique<Json>(out);
}

}  // namespace marrick::waits
