#pragma once

// The process-wide logger. Every log line of the service goes through it: lifecycle lines
// through WithContext(ctx) (they carry "version" and the context's fields), job lines through
// the package-level Debugf, Debugln, Warnf and Errorf (no fields). Safe to use from any
// thread; each entry is formatted and then written whole.

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "errors/error.h"

namespace marrick::logging {

// Level numbers: an entry is written when its number is at most the configured one.
enum class Level : uint32_t {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};

// Where formatted lines go. Write receives one whole line, newline included.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
  // Whether the sink is a terminal (the text format then uses its coloured layout).
  virtual bool IsTerminal() const { return false; }
};

// The identifiers a log entry can carry from its context. Only the tag is set in this
// service (the root context is tagged "__main__").
struct Context {
  std::string trace_id;
  std::string user_id;
  std::string tag;
  std::optional<Error> stack;
};

Context NewTagContext(Context parent, std::string tag);

using Fields = std::map<std::string, std::string>;

void SetLevel(uint32_t level);
// Exactly "json" selects the JSON format; any other text the text format.
void SetFormatter(std::string_view format);
void SetOutput(std::shared_ptr<Sink> sink);
void SetVersion(std::string version);

// Standard error and standard output as sinks.
std::shared_ptr<Sink> StderrSink();
std::shared_ptr<Sink> StdoutSink();

bool Enabled(Level level);
// Writes one entry with the given fields.
void Write(Level level, std::string_view message, const Fields& fields);

// An entry bound to a context's fields.
class Entry {
 public:
  explicit Entry(Fields fields) : fields_(std::move(fields)) {}

  template <class... A>
  void Logf(Level level, fmt::format_string<A...> format, A&&... args) const {
    if (Enabled(level)) Write(level, fmt::format(format, std::forward<A>(args)...), fields_);
  }
  template <class... A>
  void Infof(fmt::format_string<A...> format, A&&... args) const {
    Logf(Level::kInfo, format, std::forward<A>(args)...);
  }
  template <class... A>
  void Errorf(fmt::format_string<A...> format, A&&... args) const {
    Logf(Level::kError, format, std::forward<A>(args)...);
  }
  template <class... A>
  void Warnf(fmt::format_string<A...> format, A&&... args) const {
    Logf(Level::kWarning, format, std::forward<A>(args)...);
  }
  template <class... A>
  void Debugf(fmt::format_string<A...> format, A&&... args) const {
    Logf(Level::kDebug, format, std::forward<A>(args)...);
  }
  // Logs a text as it is, "%" signs and braces included.
  void Error(std::string_view message) const {
    if (Enabled(Level::kError)) Write(Level::kError, message, fields_);
  }
  void Info(std::string_view message) const {
    if (Enabled(Level::kInfo)) Write(Level::kInfo, message, fields_);
  }

  const Fields& fields() const { return fields_; }

 private:
  Fields fields_;
};

// An entry carrying "version" (always) and the context's non-empty identifiers.
Entry WithContext(const Context& ctx);

// Package-level logging without fields.
template <class... A>
void Debugf(fmt::format_string<A...> format, A&&... args) {
  if (Enabled(Level::kDebug)) Write(Level::kDebug, fmt::format(format, std::forward<A>(args)...), {});
}
template <class... A>
void Warnf(fmt::format_string<A...> format, A&&... args) {
  if (Enabled(Level::kWarning)) {
    Write(Level::kWarning, fmt::format(format, std::forward<A>(args)...), {});
  }
}
template <class... A>
void Errorf(fmt::format_string<A...> format, A&&... args) {
  if (Enabled(Level::kError)) Write(Level::kError, fmt::format(format, std::forward<A>(args)...), {});
}
// The arguments joined with blanks.
template <class... A>
void Debugln(const A&... args) {
  if (!Enabled(Level::kDebug)) return;
  std::string line;
  ((line += (line.empty() ? "" : " "), line += fmt::format("{}", args)), ...);
  Write(Level::kDebug, line, {});
}

}  // namespace marrick::logging
