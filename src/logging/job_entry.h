#pragma once

// Lines about one job. With Log.Format "json" they carry the job's identifiers as fields,
// named as the engine names them (jobKey, processInstanceKey, elementId, bpmnProcessId; keys
// as decimal texts, as the engine's REST API writes them), so that one query finds a process
// instance in the engine's data and in these logs. The message texts are the callers' own,
// byte for byte, and the text formats leave the fields out: those lines stay as they were.

#include <fmt/format.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "logging/logger.h"

namespace marrick::logging {

// The identifiers of the job a line is about. The texts are views: they need to live only
// until the line has been written.
struct JobRef {
  int64_t job_key = 0;
  int64_t process_instance_key = 0;
  std::string_view element_id;
  std::string_view bpmn_process_id;
};

// Formats and writes one entry about `job`, whatever the level. The job's fields join the
// line in the JSON format only.
void WriteAboutJob(Level level, std::string_view message, const JobRef& job);

// The four fields as the JSON format writes them.
Fields JobFields(const JobRef& job);

// The package-level Debugf, Warnf, Errorf and Debugln for a line about one job: the same
// texts, the same levels, and nothing formatted for a disabled level.
//
//   logging::AboutJob(ref).Debugf("key={}, 任务已完成", key);
class AboutJob {
 public:
  explicit AboutJob(const JobRef& job) : job_(job) {}

  template <class... A>
  void Logf(Level level, fmt::format_string<A...> format, A&&... args) const {
    if (Enabled(level)) WriteAboutJob(level, fmt::format(format, std::forward<A>(args)...), job_);
  }
  template <class... A>
  void Debugf(fmt::format_string<A...> format, A&&... args) const {
    Logf(Level::kDebug, format, std::forward<A>(args)...);
  }
  template <class... A>
  void Infof(fmt::format_string<A...> format, A&&... args) const {
    Logf(Level::kInfo, format, std::forward<A>(args)...);
  }
  template <class... A>
  void Warnf(fmt::format_string<A...> format, A&&... args) const {
    Logf(Level::kWarning, format, std::forward<A>(args)...);
  }
  template <class... A>
  void Errorf(fmt::format_string<A...> format, A&&... args) const {
    Logf(Level::kError, format, std::forward<A>(args)...);
  }
  // The arguments, each in its "{}" form, joined with blanks, as logging::Debugln.
  template <class... A>
  void Debugln(const A&... args) const {
    if (!Enabled(Level::kDebug)) return;
    std::string line;
    bool first = true;
    auto append = [&](const auto& arg) {
      if (!first) line.push_back(' ');
      first = false;
      fmt::format_to(std::back_inserter(line), "{}", arg);
    };
    (append(args), ...);
    WriteAboutJob(Level::kDebug, line, job_);
  }

 private:
  const JobRef job_;
};

}  // namespace marrick::logging
