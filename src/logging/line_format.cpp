/*
 * Renders one log entry as a string ending in a newline, in one of three layouts: key=value text,
 * coloured terminal output or a JSON object. The first two write field values through the same
 * helper, which quotes and escapes a value only when it holds a character outside a small bare
 * set. The terminal layout writes the message itself unquoted, while the JSON layout leaves all
 * escaping to the JSON writer. Times are shown in the process's local time zone.
 */
#include "logging/line_format.h"

#include <fmt/format.h>

#include <ctime>

#include "json/json.h"
#include "json/utf8.h"

namespace marrick::logging {

namespace {

// Printable means a letter, mark, number, punctuation or symbol, or the ASCII blank. Without
// the full Unicode tables this excludes the control, format, separator and private-use
// ranges that occur in practice; unassigned code points count as printable.
bool IsPrintable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r != 0x7F;
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kNotPrintable[] = {
      {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},      {0x61C, 0x61C},
      {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x890, 0x891},      {0x8E2, 0x8E2},
      {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},    {0x2028, 0x202F},
      {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},    {0xD800, 0xF8FF},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},    {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  // The ranges must stay ascending and disjoint, because the scan ends at the first one that
  // starts above r. U+00E9 lies past 0x80-0xA0 and before 0xAD, so it is printable.
  for (const Range& range : kNotPrintable) {
    if (r < range.first) return true;
    if (r <= range.last) return false;
  }
  return true;
}

// Pads to `width` code points, as a terminal shows them (one column each).
void AppendPadded(std::string_view s, size_t width, std::string& out) {
  out += s;
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Continuation bytes (10xxxxxx) are skipped, so a two-byte letter counts once.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++count;
  }
  // Longer text is neither cut nor padded.
  if (count < width) out.append(width - count, ' ');
}

void AppendValue(std::string_view value, std::string& out) {
  if (NeedsQuoting(value)) {
    AppendQuoted(value, out);
  } else {
    out += value;
  }
}

void AppendPair(std::string_view key, std::string_view value, std::string& out) {
  // An empty out means this is the first pair of the line, which gets no leading blank.
  if (!out.empty()) out.push_back(' ');
  out += key;
  out.push_back('=');
  AppendValue(value, out);
}

// The results are ANSI foreground colour codes: red, yellow, cyan, and white for debug, trace and
// unknown levels.
int LevelColour(Level level) {
  switch (level) {
    case Level::kPanic:
    case Level::kFatal:
    case Level::kError:
      return 31;
    case Level::kWarning:
      return 33;
    case Level::kInfo:
      return 36;
    default:
      return 37;
  }
}

}  // namespace

std::string_view LevelWord(Level level) {
  static constexpr std::string_view kWords[] = {"panic", "fatal", "error", "warning",
                                                "info",  "debug", "trace"};
  // The words are indexed by the level's number, so their order must match the enum. The unsigned
  // cast makes a negative level large, and the one bound check then covers both ends.
  const auto n = static_cast<uint32_t>(level);
  return n < std::size(kWords) ? kWords[n] : "unknown";
}

std::string FormatRfc3339(std::chrono::system_clock::time_point t) {
  // Rounding down drops the fraction, also before 1970, where half a second before the epoch
  // becomes -1.
  const time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  struct tm local {};
  localtime_r(&seconds, &local);
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  const char sign = offset < 0 ? '-' : '+';
  // The sign is taken off first so that hours and minutes both come out positive: -12600 seconds
  // gives -03:30.
  if (offset < 0) offset = -offset;
  return out + fmt::format("{}{:02}:{:02}", sign, offset / 3600, offset % 3600 / 60);
}

// Walks the text one code point at a time: printable ones are copied as they are, the rest become
// backslash escapes.
void AppendQuoted(std::string_view s, std::string& out) {
  out.push_back('"');
  while (!s.empty()) {
    const json::CodePoint cp = json::DecodeUtf8(s);
    if (cp.length == 0) {
      // For an invalid sequence the value is the raw byte, so a stray FF becomes \xff and decoding
      // resumes at the next byte.
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp.value));
      s.remove_prefix(1);
      continue;
    }
    const char32_t r = cp.value;
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrintable(r)) {
      out.append(s.data(), cp.length);
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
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
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
          } else if (r < 0x10000) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
          } else {
            out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
          }
      }
    }
    s.remove_prefix(cp.length);
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(s, out);
  return out;
}

// An empty value needs no quotes and leaves just "key=". Any non-ASCII byte forces them, even in a
// printable letter.
bool NeedsQuoting(std::string_view value) {
  for (char c : value) {
    const bool bare = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' ||
                      c == '+';
    if (!bare) return true;
  }
  return false;
}

std::string FormatText(const EntryView& entry) {
  std::string out;
  AppendPair("time", FormatRfc3339(entry.time), out);
  AppendPair("level", LevelWord(entry.level), out);
  // An empty message leaves out the msg pair altogether.
  if (!entry.message.empty()) AppendPair("msg", entry.message, out);
  for (const auto& [name, value] : entry.fields) AppendPair(name, value, out);
  out.push_back('\n');
  return out;
}

std::string FormatTerminal(const EntryView& entry, std::chrono::seconds since_start) {
  const int colour = LevelColour(entry.level);
  // Four letters keep the column even: "warning" becomes WARN and "error" becomes ERRO.
  std::string word(LevelWord(entry.level).substr(0, 4));
  for (char& c : word) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  std::string_view message = entry.message;
  // The line adds its own newline at the end, so one trailing newline is dropped here; further
  // ones stay.
  if (message.ends_with('\n')) message.remove_suffix(1);

  // The colour covers only the level word, and the seconds are padded to four digits, so 7 shows
  // as 0007.
  std::string out = fmt::format("\x1b[{}m{}\x1b[0m[{:04}] ", colour, word, since_start.count());
  AppendPadded(message, 44, out);
  out.push_back(' ');
  for (const auto& [name, value] : entry.fields) {
    out += fmt::format(" \x1b[{}m{}\x1b[0m=", colour, name);
    AppendValue(value, out);
  }
  out.push_back('\n');
  return out;
}

std::string FormatJson(const EntryView& entry) {
  json::Object object;
  // Fields go in first so that level, msg and time replace a field of the same name. The members
  // come out sorted by name, not in the order set here.
  for (const auto& [name, value] : entry.fields) object.Set(name, json::Value(value));
  object.Set("level", json::Value(LevelWord(entry.level)));
  object.Set("msg", json::Value(entry.message));
  object.Set("time", json::Value(FormatRfc3339(entry.time)));
  std::string out;
  // Only texts inside, so writing cannot fail.
  (void)json::Write(json::Value(std::move(object)), out);
  out.push_back('\n');
  return out;
}

}  // namespace marrick::logging
