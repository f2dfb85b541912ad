#pragma once

// The three line layouts of the process-wide logger: the text format (key=value pairs), its
// coloured terminal variant, and the JSON format. Pure functions of the entry; the logger
// decides which one applies and writes the result whole.

#include <chrono>
#include <string>
#include <string_view>

#include "logging/logger.h"

namespace marrick::logging {

// One entry as the formats see it.
struct EntryView {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string_view message;
  const Fields& fields;
};

// The level word ("panic" ... "trace"); numbers above 6 print as "unknown".
std::string_view LevelWord(Level level);

// `t` in the local time zone as RFC 3339 to whole seconds: 2024-05-01T08:30:00+08:00, with
// "Z" in place of a zero offset.
std::string FormatRfc3339(std::chrono::system_clock::time_point t);

// Appends s in double quotes with backslash escapes: \" \\ \a \b \f \n \r \t \v, other
// control characters as \xHH, non-printable code points as \uHHHH or \UHHHHHHHH, bytes that
// are not UTF-8 as \xHH. Printable non-ASCII characters (such as Chinese text) stay as they
// are.
void AppendQuoted(std::string_view s, std::string& out);
std::string Quote(std::string_view s);

// Whether a text-format value must be quoted: anything but ASCII letters, digits and
// - . _ / @ ^ + (the empty value is written bare).
bool NeedsQuoting(std::string_view value);

// time=... level=... msg=... then the fields by name; msg is left out when empty.
std::string FormatText(const EntryView& entry);

// The coloured layout for a terminal; `since_start` is the time since the process started.
std::string FormatTerminal(const EntryView& entry, std::chrono::seconds since_start);

// One JSON object with the fields plus "level", "msg" and "time", keys sorted.
std::string FormatJson(const EntryView& entry);

}  // namespace marrick::logging
