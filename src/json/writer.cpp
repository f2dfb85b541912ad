/*
 * Serializes a Value tree to JSON by recursion, appending everything to one output string. The
 * Emitter handles the layout around the values: Open raises the nesting level, Next goes before
 * each element or member, Key before a member's value, and Close lowers the level again. Text and
 * numbers are formatted by free functions that know nothing of nesting. Only a NaN or infinite
 * double makes a write fail; that status passes up through the recursion at once.
 */
#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "json/json.h"
#include "json/utf8.h"

namespace marrick::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out.push_back(kHex[(code >> 12) & 0xF]);
  out.push_back(kHex[(code >> 8) & 0xF]);
  out.push_back(kHex[(code >> 4) & 0xF]);
  out.push_back(kHex[code & 0xF]);
}

}  // namespace

Status Write(const Value& v, Emitter& e) {
  std::string& out = e.out();
  switch (v.type()) {
    case Type::kNull:
      out += "null";
      return {};
    case Type::kBool:
      out += v.AsBool() ? "true" : "false";
      return {};
    case Type::kInt:
      WriteInteger(v.AsInt(), out);
      return {};
    case Type::kUint:
      WriteInteger(v.AsUint(), out);
      return {};
    case Type::kDouble:
      return WriteDouble(v.AsDouble(), out);
    case Type::kString:
      WriteString(v.AsString(), out);
      return {};
    case Type::kArray: {
      const Array& a = v.AsArray();
      e.Open('[');
      for (size_t i = 0; i < a.size(); ++i) {
        e.Next(i == 0);
        // On failure the text written so far stays in out with its brackets unclosed, so callers
        // must drop it.
        if (auto s = Write(a[i], e); !s) return s;
      }
      // Passing empty() keeps an empty array as "[]" on one line even when indenting.
      e.Close(']', a.empty());
      return {};
    }
    case Type::kObject: {
      const Object& o = v.AsObject();
      e.Open('{');
      bool first = true;
      for (const auto& [name, value] : o) {
        e.Next(first);
        first = false;
        e.Key(name);
        if (auto s = Write(value, e); !s) return s;
      }
      e.Close('}', o.empty());
      return {};
    }
  }
  return {};
}

// Copies runs of plain ASCII in one append and stops only at bytes that need an escape or belong
// to a multi-byte sequence.
void WriteString(std::string_view s, std::string& out) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p != end) {
    const unsigned char* run = p;
    while (p != end && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\' && *p != '<' &&
           *p != '>' && *p != '&') {
      ++p;
    }
    out.append(reinterpret_cast<const char*>(run), p - run);
    if (p == end) break;
    unsigned char c = *p;
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:  // other control characters and the HTML-sensitive < > &
          AppendUnicodeEscape(out, c);
          break;
      }
      ++p;
      continue;
    }
    const size_t n = DecodeUtf8(std::string_view(reinterpret_cast<const char*>(p), end - p)).length;
    if (n == 0) {
      out += "\\ufffd";  // a byte that is not valid UTF-8
      ++p;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript source; they are escaped.
    if (n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      AppendUnicodeEscape(out, p[2] == 0xA8 ? 0x2028 : 0x2029);
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
    }
    p += n;
  }
  out.push_back('"');
}

// 1234.5 has the scientific form 1.2345e+03, so the digits are 12345, the exponent is 3 and the
// point goes after four digits. Negative zero keeps its sign and is written as -0.
void AppendPlainDecimal(double d, std::string& out) {
  // The shortest digits come from the scientific form; laid out in plain notation they
  // are padded with zeros, never extended with more digits (2^64 is 18446744073709552000).
  char buf[40];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, end - buf);
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  int exponent = 0;
  // from_chars accepts a minus sign but no plus sign, so a '+' is skipped first.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  if (digits == "0") {
    out.push_back('0');
    return;
  }
  if (exponent < 0) {
    out += "0.";
    // For 1.23e-03 this adds two zeros after the point, giving 0.00123.
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
    return;
  }
  size_t int_len = static_cast<size_t>(exponent) + 1;
  // No fraction is left here: 1.5e+03 has the digits 15 and needs four, so two zeros follow.
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
  } else {
    out.append(digits, 0, int_len);
    out.push_back('.');
    out.append(digits, int_len);
  }
}

Status WriteDouble(double d, std::string& out) {
  if (std::isnan(d) || std::isinf(d)) {
    return Fail(fmt::format("json: unsupported value: {}",
                            std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf")));
  }
  double abs = std::fabs(d);
  // Zero needs its own test because it lies below the lower bound.
  if (abs == 0 || (abs >= 1e-6 && abs < 1e21)) {
    AppendPlainDecimal(d, out);
    return {};
  }
  char buf[40];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  size_t n = end - buf;
  // Exponents are written with the fewest digits: 1e-07 becomes 1e-7.
  if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // The last digit moves over the zero. Only negative exponents need this, since positive ones
    // start at 21 here.
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
  return {};
}

void Emitter::Open(char bracket) {
  out_.push_back(bracket);
  ++level_;
}

// The comma goes before every item but the first, so none trails the last one.
void Emitter::Next(bool first) {
  if (!first) out_.push_back(',');
  NewLine();
}

void Emitter::Key(std::string_view name) {
  WriteString(name, out_);
  out_.push_back(':');
  if (!indent_.empty()) out_.push_back(' ');
}

void Emitter::Close(char bracket, bool empty) {
  // The level drops before the line break so that the closing bracket lines up with the line that
  // opened it.
  --level_;
  if (!empty) NewLine();
  out_.push_back(bracket);
}

// Does nothing without an indent, in which case the prefix is not written either.
void Emitter::NewLine() {
  if (indent_.empty()) return;
  out_.push_back('\n');
  out_ += prefix_;
  for (int i = 0; i < level_; ++i) out_ += indent_;
}

Status Write(const Value& v, std::string& out) {
  Emitter e(out);
  return Write(v, e);
}

// Returns either the whole text or the error; partial output is discarded with the local string.
Result<std::string> Marshal(const Value& v) {
  std::string out;
  if (auto s = Write(v, out); !s) return Fail(s.error());
  return out;
}

Result<std::string> MarshalIndent(const Value& v, std::string_view prefix,
                                  std::string_view indent) {
  std::string out;
  Emitter e(out, prefix, indent);
  if (auto s = Write(v, e); !s) return Fail(s.error());
  return out;
}

}  // namespace marrick::json
