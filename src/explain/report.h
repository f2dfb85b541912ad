#pragma once

// What `marrick explain` found, and its two forms: text for people, one JSON object for
// tools (documented in docs/flow-language.md).

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "flow/fragment_observer.h"
#include "json/json.h"

namespace marrick::explain {

// One fragment evaluated: its notation ("${}", "{{}}", "{##}", "<js></js>"), its text as
// written and its value; a fragment that failed has a null value and its error.
struct FragmentEntry {
  std::string notation;
  std::string text;
  json::Value value;
  std::optional<std::string> error;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field{"notation", &FragmentEntry::notation}, json::Field{"text", &FragmentEntry::text},
      json::Field{"value", &FragmentEntry::value},
      json::Field{"error", &FragmentEntry::error, true});
};

struct Report {
  std::string outcome;                    // "complete" or "fail"
  std::optional<std::string> error;       // the text the job would be failed with
  std::optional<std::string> stage;       // where it failed (metrics::FailureKindName)
  std::optional<std::string> wake_up;     // local "YYYY-MM-DD HH:mm:ss"
  std::optional<int64_t> remaining_ms;    // wake-up minus `at`; zero or less: due at once
  std::string at;                         // the clock of the resolution, local time
  std::optional<std::string> delay_kind;  // "date" or "period"
  int64_t max_delay_hours = 0;
  std::optional<std::string> project;  // "#project" as text
  json::Value configuration;           // the resolved configuration; null before it exists
  std::vector<FragmentEntry> fragments;
  bool fragments_cut = false;  // the trace reached kMaxTraceBytes; later fragments left out
  // Where the node's file stops being JSON: "<file>:<line>:<column>: <the reader's error>".
  std::optional<std::string> location;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field{"outcome", &Report::outcome}, json::Field{"error", &Report::error},
      json::Field{"stage", &Report::stage}, json::Field{"wake_up", &Report::wake_up},
      json::Field{"remaining_ms", &Report::remaining_ms}, json::Field{"at", &Report::at},
      json::Field{"delay_kind", &Report::delay_kind},
      json::Field{"max_delay_hours", &Report::max_delay_hours},
      json::Field{"project", &Report::project},
      json::Field{"configuration", &Report::configuration},
      json::Field{"fragments", &Report::fragments},
      json::Field{"fragments_cut", &Report::fragments_cut, true},
      json::Field{"location", &Report::location, true});
};

// The most the trace keeps of fragment texts and values (as JSON text), so that a script
// that names a large variable a thousand times cannot fill the memory: 64 MiB, the bound of
// a whole resolved configuration.
inline constexpr size_t kMaxTraceBytes = size_t{64} << 20;

// Collects the fragments of a resolution as report entries. The first failure closes the
// list: the failure of a variable inside a script is listed, not the script's that follows.
// Once the entries would hold more than `max_bytes` (texts, values as JSON), the trace is
// cut: later fragments are left out.
class FragmentTrace final : public flow::FragmentObserver {
 public:
  explicit FragmentTrace(size_t max_bytes = kMaxTraceBytes) : max_bytes_(max_bytes) {}
  void Evaluated(flow::Notation notation, std::string_view fragment,
                 const json::Value& value) override;
  void Failed(flow::Notation notation, std::string_view fragment, const Error& error) override;

  std::vector<FragmentEntry> Take() { return std::move(entries_); }
  bool cut() const { return cut_; }

 private:
  void Add(FragmentEntry entry, size_t bytes);

  const size_t max_bytes_;
  std::vector<FragmentEntry> entries_;
  size_t bytes_ = 0;
  bool closed_ = false;
  bool cut_ = false;
};

// A copy of `value` that JSON can hold: numbers that JSON cannot express (a script's NaN
// or infinities) become the texts "NaN", "+Inf" and "-Inf".
json::Value Displayable(json::Value value);

// The report as text for people, or as one indented JSON object and a newline.
void WriteText(const Report& report, std::FILE* out);
[[nodiscard]] Status WriteJson(const Report& report, std::FILE* out);

}  // namespace marrick::explain
