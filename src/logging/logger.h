#pragma once

// The process-wide logger. Every log line of the service goes through it: lifecycle lines
// through WithContext(ctx) (they carry "version" and the context's fields), job lines through
// the package-level Debugf, Debugln, Warnf and Errorf (no fields). Safe to use from any
// thread; each entry is formatted and then written whole. A disabled level formats nothing.
//
// Before NewLogger (logging/new_logger.h) runs, the logger writes level info and above in the
// text format to standard error.

#include <fmt/format.h>

#include <cstdint>
#include <iterator>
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

// Where formatted lines go. Write receives one whole line, newline included, and is called
// under the logger's lock. A sink that cannot write reports it with ReportWriteFailure and
// returns: a failed log write never stops the service.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
  // Whether the sink is a terminal (the text format then uses its coloured layout).
  virtual bool IsTerminal() const { return false; }
};

// Prints "Failed to write to log, " and the error on standard error.
void ReportWriteFailure(std::string_view error);

// Standard error and standard output as sinks.
std::shared_ptr<Sink> StderrSink();
std::shared_ptr<Sink> StdoutSink();

// The identifiers a log entry can carry from its context. Only the tag is set in this
// service (the root context is tagged "__main__"). A default-constructed Context is the
// empty background context.
struct Context {
  std::string trace_id;
  std::string user_id;
  std::string tag;
  std::optional<Error> stack;
};

// A copy of parent carrying the tag.
Context NewTagContext(Context parent, std::string tag);
inline const std::string& FromTraceIDContext(const Context& ctx) {
  return ctx.trace_id;
}
inline const std::string& FromUserIDContext(const Context& ctx) {
  return ctx.user_id;
}
inline const std::string& FromTagContext(const Context& ctx) {
  return ctx.tag;
}
inline const std::optional<Error>& FromStackContext(const Context& ctx) {
  return ctx.stack;
}

// Field names to texts; written in name order.
using Fields = std::map<std::string, std::string>;

// Stores the level atomically. Numbers above 6 write everything, like 6.
void SetLevel(uint32_t level);
// Exactly "json" selects the JSON format; any other text the text format.
void SetFormatter(std::string_view format);
void SetOutput(std::shared_ptr<Sink> sink);
// The sink entries go to now.
std::shared_ptr<Sink> CurrentOutput();
// The version that WithContext puts into every entry.
void SetVersion(std::string version);

bool Enabled(Level level);
// Formats and writes one entry with the given fields, whatever the level.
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
  void Log(Level level, std::string_view message) const {
    if (Enabled(level)) Write(level, message, fields_);
  }
  void Error(std::string_view message) const { Log(Level::kError, message); }
  void Info(std::string_view message) const { Log(Level::kInfo, message); }

  const Fields& fields() const { return fields_; }

 private:
  Fields fields_;
};

// An entry carrying "version" (always, also when empty) and the context's non-empty
// identifiers. No argument means the empty background context.
Entry WithContext(const Context& ctx = {});

// Package-level logging without fields.
template <class... A>
void Debugf(fmt::format_string<A...> format, A&&... args) {
  if (Enabled(Level::kDebug))
    Write(Level::kDebug, fmt::format(format, std::forward<A>(args)...), {});
}
template <class... A>
void Warnf(fmt::format_string<A...> format, A&&... args) {
  if (Enabled(Level::kWarning)) {
    Write(Level::kWarning, fmt::format(format, std::forward<A>(args)...), {});
  }
}
template <class... A>
void Errorf(fmt::format_string<A...> format, A&&... args) {
  if (Enabled(Level::kError))
    Write(Level::kError, fmt::format(format, std::forward<A>(args)...), {});
}
// The arguments, each in its "{}" form, joined with blanks (also around empty ones).
template <class... A>
void Debugln(const A&... args) {
  if (!Enabled(Level::kDebug)) return;
  std::string line;
  bool first = true;
  auto append = [&](const auto& arg) {
    if (!first) line.push_back(' ');
    first = false;
    fmt::format_to(std::back_inserter(line), "{}", arg);
  };
  (append(args), ...);
  Write(Level::kDebug, line, {});
}

}  // namespace marrick::logging
