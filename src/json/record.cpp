/*
 * Holds the parts of the record codec that need no template: reading booleans and numbers from
 * texts, which lenient decoding relies on, writing a number as text, and the log form of a dynamic
 * value. The text readers answer nullopt for whatever they cannot read in full and leave the
 * wording of the error to the decoder. FormatValue collects its output in one string that a
 * recursive helper appends to.
 */
#include <charconv>
#include <cmath>

#include "json/json.h"

namespace marrick::json {

namespace detail {

std::optional<bool> ParseBoolText(std::string_view s) {
  // The match is exact, so "yes", "tRUE" or " true" is not a boolean.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

namespace {

// Reads an unsigned integer with an optional base prefix (0x, 0o, 0b, or a leading 0 for
// octal), as configuration values may be written.
std::optional<uint64_t> ParseMagnitude(std::string_view s) {
  int base = 10;
  // The prefix is cut off by hand because from_chars does not recognise one. The size tests ask
  // for at least one character after it, so "0x" alone ends up in the octal branch and fails on
  // the 'x'.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    // "010" is 8 and "08" is refused, since 8 is no octal digit. A lone "0" stays decimal.
    base = 8;
    s.remove_prefix(1);
  }
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
  // The whole text must be used up, so "12ms" is refused, not read as 12. A sign is refused as
  // well, because from_chars takes no minus for an unsigned type.
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<int64_t> ParseIntText(std::string_view s) {
  // The sign comes off before the base prefix is looked at, so "-0x10" reads as -16.
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  auto magnitude = ParseMagnitude(s);
  if (!magnitude) return std::nullopt;
  if (negative) {
    // The negative side reaches one further than the positive: "-9223372036854775808" is accepted,
    // the same digits without the sign are not.
    if (*magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return static_cast<int64_t>(0 - *magnitude);
  }
  if (*magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(*magnitude);
}

std::optional<uint64_t> ParseUintText(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  return ParseMagnitude(s);
}

std::optional<double> ParseFloatText(std::string_view s) {
  // from_chars does not accept a leading plus.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  double d = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return d;
}

// Expects a number: whatever is neither kInt nor kUint is read as a double.
std::string NumberText(const Value& v) {
  std::string out;
  switch (v.type()) {
    case Type::kInt:
      WriteInteger(v.AsInt(), out);
      break;
    case Type::kUint:
      WriteInteger(v.AsUint(), out);
      break;
    default:
      AppendPlainDecimal(v.AsDouble(), out);
  }
  return out;
}

}  // namespace detail

namespace {

// A double as Go's %v prints it: the shortest digits, in exponent form when the decimal
// exponent is below -4 or at least 6 (1e+06, 1.5e-05), else in plain form.
void AppendGoFloat(double d, std::string& out) {
  // NaN and the infinities must leave before the search for 'e' below, because their text has none
  // and stoi would throw.
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, end - buf);
  size_t e = sci.find('e');
  // The exponent is taken from the shortest scientific text, not from a logarithm, so rounding
  // cannot shift it. 999999 gives 9.99999e+05, exponent 5, and is printed plain; 1234567 gives
  // 1.234567e+06 and stays as it is.
  int exponent = std::stoi(std::string(sci.substr(e + 1)));
  if (exponent < -4 || exponent >= 6) {
    // Go writes at least two exponent digits, as to_chars does.
    out.append(sci);
    return;
  }
  AppendPlainDecimal(d, out);
}

// Nested values append to the same string: {"a":[1,"x"],"b":null} becomes map[a:[1 x] b:<nil>].
// Texts are neither quoted nor escaped, so the result cannot be read back.
void AppendFormatted(const Value& v, std::string& out) {
  switch (v.type()) {
    case Type::kNull:
      out += "<nil>";
      return;
    case Type::kBool:
      out += v.AsBool() ? "true" : "false";
      return;
    case Type::kInt:
      WriteInteger(v.AsInt(), out);
      return;
    case Type::kUint:
      WriteInteger(v.AsUint(), out);
      return;
    case Type::kDouble:
      AppendGoFloat(v.AsDouble(), out);
      return;
    case Type::kString:
      out += v.AsString();
      return;
    case Type::kArray: {
      out.push_back('[');
      bool first = true;
      for (const Value& element : v.AsArray()) {
        if (!first) out.push_back(' ');
        first = false;
        AppendFormatted(element, out);
      }
      out.push_back(']');
      return;
    }
    case Type::kObject: {
      out += "map[";
      bool first = true;
      for (const auto& [name, member] : v.AsObject()) {
        if (!first) out.push_back(' ');
        first = false;
        out += name;
        out.push_back(':');
        AppendFormatted(member, out);
      }
      out.push_back(']');
      return;
    }
  }
}

}  // namespace

std::string FormatValue(const Value& v) {
  std::string out;
  AppendFormatted(v, out);
  return out;
}

}  // namespace marrick::json
