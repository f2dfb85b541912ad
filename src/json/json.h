#pragma once

// The service's one JSON codec. Its settings are fixed: HTML-sensitive characters are
// escaped in written strings, object members are written in ascending name order (records
// in field order), doubles in their shortest round-trip form (exponent form below 1e-6 and
// from 1e21 up), integers that fit in 64 bits keep their exact value, members are matched
// to record fields regardless of letter case, unknown members are skipped, and anything
// but white space after the value is an error. Everything here may be used from any
// number of threads.

#include <charconv>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "json/value.h"

namespace marrick::json {

// Reads one JSON document.
[[nodiscard]] Result<Value> Parse(std::string_view text);
// The same; on failure *error_offset receives the offset in `text` of the byte at which
// reading stopped (text.size() when the text ended too early).
[[nodiscard]] Result<Value> Parse(std::string_view text, size_t* error_offset);

// Appends the compact JSON text of v to out. Fails, leaving out partly written, on a
// number that JSON cannot express (NaN, infinities).
[[nodiscard]] Status Write(const Value& v, std::string& out);

// The compact JSON text of v.
[[nodiscard]] Result<std::string> Marshal(const Value& v);

// The JSON text of v with every member and element on a line of its own, each line
// starting with prefix and one indent per nesting level, and a blank after each colon.
[[nodiscard]] Result<std::string> MarshalIndent(const Value& v, std::string_view prefix,
                                                std::string_view indent);

// Appends s as a quoted JSON string (escapes as described above; bytes that are not
// valid UTF-8 become \ufffd).
void WriteString(std::string_view s, std::string& out);

// Appends a double in the codec's number form; fails on NaN and infinities.
[[nodiscard]] Status WriteDouble(double d, std::string& out);

// Appends a finite double in plain decimal notation, never an exponent, with the fewest
// digits that read back to the same double (1.50 gives 1.5, 1e3 gives 1000).
void AppendPlainDecimal(double d, std::string& out);

template <class I>
void WriteInteger(I i, std::string& out) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, end);
}

// The layout of written JSON: brackets, commas, and in indented output the line breaks.
// Shared by the writer of dynamic values and the writer of records.
class Emitter {
 public:
  explicit Emitter(std::string& out, std::string_view prefix = {}, std::string_view indent = {})
      : out_(out), prefix_(prefix), indent_(indent) {}

  std::string& out() { return out_; }
  void Open(char bracket);
  // Before each member or element; `first` says whether it is the first of its container.
  void Next(bool first);
  void Key(std::string_view name);
  void Close(char bracket, bool empty);

 private:
  void NewLine();

  std::string& out_;
  std::string_view prefix_;
  std::string_view indent_;
  int level_ = 0;
};

// Writes v through an emitter, as part of a larger document.
[[nodiscard]] Status Write(const Value& v, Emitter& e);

// A dynamic value in the text form that log lines use for "%v": objects as
// map[key:value ...] in key order, arrays as [a b], texts bare, numbers as Go prints a
// float64 (1e+06 from a million up), null as <nil>.
std::string FormatValue(const Value& v);

}  // namespace marrick::json

#include "json/record.h"  // IWYU pragma: export
