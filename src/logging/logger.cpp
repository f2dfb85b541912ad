#include "logging/logger.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/clock.h"
#include "logging/job_entry.h"
#include "logging/line_format.h"

namespace marrick::logging {

namespace {

// Standard output or standard error. Lines are flushed at once so that they interleave
// correctly with other writers of the same stream (the printed configuration).
class StreamSink final : public Sink {
 public:
  explicit StreamSink(FILE* f) : f_(f), terminal_(isatty(fileno(f)) == 1) {}

  void Write(std::string_view line) override {
    if (fwrite(line.data(), 1, line.size(), f_) != line.size() || fflush(f_) != 0) {
      const int error = errno;
      clearerr(f_);
      ReportWriteFailure(std::strerror(error));
    }
  }
  bool IsTerminal() const override { return terminal_; }

 private:
  FILE* const f_;
  const bool terminal_;
};

struct State {
  std::atomic<uint32_t> level{static_cast<uint32_t>(Level::kInfo)};
  std::atomic<bool> json{false};
  const Clock::time_point start = DefaultClock().Now();

  std::mutex mutex;  // guards sink and version, and is held while a line is written
  std::shared_ptr<Sink> sink = StderrSink();
  std::string version;
};

// Never destroyed, so that logging stays usable while the process exits.
State& state() {
  static State* s = new State;
  return *s;
}

}  // namespace

void ReportWriteFailure(std::string_view error) {
  fmt::print(stderr, "Failed to write to log, {}\n", error);
  fflush(stderr);
}

std::shared_ptr<Sink> StderrSink() {
  static auto* sink = new std::shared_ptr<Sink>(std::make_shared<StreamSink>(stderr));
  return *sink;
}
std::shared_ptr<Sink> StdoutSink() {
  static auto* sink = new std::shared_ptr<Sink>(std::make_shared<StreamSink>(stdout));
  return *sink;
}

Context NewTagContext(Context parent, std::string tag) {
  parent.tag = std::move(tag);
  return parent;
}

void SetLevel(uint32_t level) {
  state().level.store(level, std::memory_order_relaxed);
}

void SetFormatter(std::string_view format) {
  state().json.store(format == "json", std::memory_order_relaxed);
}

void SetOutput(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(state().mutex);
  state().sink = std::move(sink);
}

std::shared_ptr<Sink> CurrentOutput() {
  std::lock_guard lock(state().mutex);
  return state().sink;
}

void SetVersion(std::string version) {
  std::lock_guard lock(state().mutex);
  state().version = std::move(version);
}

bool Enabled(Level level) {
  return static_cast<uint32_t>(level) <= state().level.load(std::memory_order_relaxed);
}

namespace {

// `json_fields` are written by the JSON format alone; null: none.
void WriteEntry(Level level, std::string_view message, const Fields& fields,
                const Fields* json_fields) {
  State& s = state();
  const EntryView entry{DefaultClock().Now(), level, message, fields};
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard lock(s.mutex);
    sink = s.sink;
  }
  // Formatting happens outside the lock; only the write of the finished line is serialised.
  std::string line;
  if (s.json.load(std::memory_order_relaxed)) {
    if (json_fields == nullptr) {
      line = FormatJson(entry);
    } else {
      Fields merged = *json_fields;
      for (const auto& [name, value] : fields) merged.insert_or_assign(name, value);
      line = FormatJson(EntryView{entry.time, level, message, merged});
    }
  } else if (sink->IsTerminal()) {
    line = FormatTerminal(entry, std::chrono::floor<std::chrono::seconds>(entry.time - s.start));
  } else {
    line = FormatText(entry);
  }
  std::lock_guard lock(s.mutex);
  sink->Write(line);
}

}  // namespace

void Write(Level level, std::string_view message, const Fields& fields) {
  WriteEntry(level, message, fields, nullptr);
}

Fields JobFields(const JobRef& job) {
  return Fields{{"bpmnProcessId", std::string(job.bpmn_process_id)},
                {"elementId", std::string(job.element_id)},
                {"jobKey", std::to_string(job.job_key)},
                {"processInstanceKey", std::to_string(job.process_instance_key)}};
}

void WriteAboutJob(Level level, std::string_view message, const JobRef& job) {
  // The fields are made only when a JSON line will carry them.
  if (!state().json.load(std::memory_order_relaxed)) {
    WriteEntry(level, message, {}, nullptr);
    return;
  }
  const Fields fields = JobFields(job);
  WriteEntry(level, message, {}, &fields);
}

Entry WithContext(const Context& ctx) {
  Fields fields;
  {
    std::lock_guard lock(state().mutex);
    fields["version"] = state().version;
  }
  if (!ctx.trace_id.empty()) fields["trace_id"] = ctx.trace_id;
  if (!ctx.user_id.empty()) fields["user_id"] = ctx.user_id;
  if (!ctx.tag.empty()) fields["tag"] = ctx.tag;
  // Errors carry no recorded call stack here, so "%+v" is the text alone.
  if (ctx.stack) fields["stack"] = ctx.stack->text();
  return Entry(std::move(fields));
}

}  // namespace marrick::logging
