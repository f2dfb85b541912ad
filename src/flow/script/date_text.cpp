/*
 * Turns date text into a time value and a time value into text. Parsing splits the text into
 * tokens and tries four forms in order, each with a new Matcher and reset Fields; a form matches
 * only if it uses up the tokens. The fields of the first match are range-checked and converted,
 * using the offset in the text or else the local one. Formatting splits the milliseconds into
 * local calendar fields by way of the local offset. Tokens are views, so the parsed text must
 * outlive them.
 */
#include "flow/script/date_text.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <vector>

#include "flow/script/local_time.h"

namespace marrick::flow::script {
namespace {

// Keeps the digits as written beside the value, because the forms tell fields apart by digit
// count: "01" and "1" have the same value but different lengths.
struct Token {
  enum Kind { kNumber, kWord, kPunct } kind;
  std::string_view text;  // digits, letters (any case) or one punctuation character
  int value = 0;          // kNumber: the value of its first nine digits
};

// Splits the text into numbers, words and punctuation; blanks separate tokens and a
// parenthesised comment (the zone name of the toString forms) is dropped.
std::optional<std::vector<Token>> Tokenize(std::string_view s) {
  std::vector<Token> tokens;
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ') {
      ++i;
    } else if (c == '(') {
      // Ends at the first ')', so comments do not nest; an unclosed one rejects the whole text.
      size_t close = s.find(')', i);
      if (close == std::string_view::npos) return std::nullopt;
      i = close + 1;
    } else if (std::isdigit(c)) {
      size_t j = i;
      int value = 0;
      while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) {
        // Nine digits fit an int, ten might not. Later digits are skipped but still counted in the
        // token's length, so "1234567890" gets the value 123456789 and length 10.
        if (j - i < 9) value = value * 10 + (s[j] - '0');
        ++j;
      }
      tokens.push_back({Token::kNumber, s.substr(i, j - i), value});
      i = j;
    } else if (std::isalpha(c)) {
      size_t j = i;
      while (j < s.size() && std::isalpha(static_cast<unsigned char>(s[j]))) ++j;
      tokens.push_back({Token::kWord, s.substr(i, j - i)});
      i = j;
    } else if (std::string_view("/:-+,.").find(static_cast<char>(c)) != std::string_view::npos) {
      tokens.push_back({Token::kPunct, s.substr(i, 1)});
      ++i;
    } else {
      return std::nullopt;
    }
  }
  return tokens;
}

// Only `word` is folded, so `lower` must already be in lower case.
bool EqualsLower(std::string_view word, std::string_view lower) {
  if (word.size() != lower.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(word[i])) != lower[i]) return false;
  }
  return true;
}

// Whether `word` is a prefix, three letters or longer, of one of `names`; its index or -1.
template <size_t N>
int PrefixOf(std::string_view word, const std::array<std::string_view, N>& names) {
  // Three letters are enough to be unambiguous in both tables, while "ma" would fit both March and
  // May.
  if (word.size() < 3) return -1;
  for (size_t n = 0; n < N; ++n) {
    // The length check comes first: "sept" matches "september", but "mayo" is longer than "may"
    // and does not.
    if (word.size() <= names[n].size() && EqualsLower(word, names[n].substr(0, word.size()))) {
      return static_cast<int>(n);
    }
  }
  return -1;
}

constexpr std::array<std::string_view, 12> kMonths = {
    "january", "february", "march",     "april",   "may",      "june",
    "july",    "august",   "september", "october", "november", "december"};
constexpr std::array<std::string_view, 7> kWeekdays = {"sunday",   "monday", "tuesday", "wednesday",
                                                       "thursday", "friday", "saturday"};

struct ZoneName {
  std::string_view name;
  int offset_minutes;
};
// Minutes east of UTC, in lower case for EqualsLower. CST means US Central here; the "(CST)" after
// "GMT+0800" never gets this far, since the tokenizer drops it.
constexpr std::array<ZoneName, 12> kZones = {{{"gmt", 0},
                                              {"ut", 0},
                                              {"utc", 0},
                                              {"z", 0},
                                              {"est", -300},
                                              {"edt", -240},
                                              {"cst", -360},
                                              {"cdt", -300},
                                              {"mst", -420},
                                              {"mdt", -360},
                                              {"pst", -480},
                                              {"pdt", -420}}};

// The defaults stand for whatever a form leaves out, so a date without a time means local
// midnight.
struct Fields {
  int year = 0, month = 1, day = 1;
  int hour = 0, minute = 0, second = 0, millisecond = 0;
  std::optional<int> offset_minutes;  // none: local time
};

// Matching over the tokens; a failed match may leave the position anywhere, the forms
// each start again from the beginning.
class Matcher {
 public:
  explicit Matcher(const std::vector<Token>& tokens) : t_(tokens) {}

  bool AtEnd() const { return i_ == t_.size(); }
  // Moves on only when the character matches, so callers can use it to probe for an optional part.
  bool Punct(char c) {
    if (i_ < t_.size() && t_[i_].kind == Token::kPunct && t_[i_].text[0] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool Number(size_t min_digits, size_t max_digits, int& out) {
    if (i_ < t_.size() && t_[i_].kind == Token::kNumber && t_[i_].text.size() >= min_digits &&
        t_[i_].text.size() <= max_digits) {
      out = t_[i_++].value;
      return true;
    }
    return false;
  }
  const Token* Word() {
    if (i_ < t_.size() && t_[i_].kind == Token::kWord) return &t_[i_++];
    return nullptr;
  }
  // Steps back when the word is no weekday: in "May 01 2024" the month must still be there for
  // Month to read.
  bool Weekday() {
    size_t start = i_;
    if (const Token* w = Word(); w != nullptr && PrefixOf(w->text, kWeekdays) >= 0) return true;
    i_ = start;
    return false;
  }
  bool Month(int& out) {
    size_t start = i_;
    if (const Token* w = Word()) {
      if (int m = PrefixOf(w->text, kMonths); m >= 0) {
        out = m + 1;
        return true;
      }
    }
    i_ = start;
    return false;
  }

  // HH:mm[:ss[.fraction]]
  bool Time(Fields& f) {
    if (!Number(1, 2, f.hour) || !Punct(':') || !Number(2, 2, f.minute)) return false;
    if (!Punct(':')) return true;
    if (!Number(2, 2, f.second)) return false;
    if (!Punct('.')) return true;
    if (i_ >= t_.size() || t_[i_].kind != Token::kNumber) return false;
    std::string_view digits = t_[i_++].text;
    int ms = 0;
    // Reads the digits, not the token's value, since leading zeros count: "5" gives 500, "05"
    // gives 50, and "123456" is cut to 123.
    for (size_t k = 0; k < 3; ++k) ms = ms * 10 + (k < digits.size() ? digits[k] - '0' : 0);
    f.millisecond = ms;
    return true;
  }

  // ±hhmm or ±hh:mm
  bool SignedOffset(Fields& f) {
    int sign;
    if (Punct('+')) {
      sign = 1;
    } else if (Punct('-')) {
      sign = -1;
    } else {
      return false;
    }
    int hours, minutes;
    // The four digits are read as one number: "-0330" gives 330, split into 3 hours and 30
    // minutes, so -210.
    if (Number(4, 4, hours)) {
      minutes = hours % 100;
      hours /= 100;
    } else if (!Number(2, 2, hours) || !Punct(':') || !Number(2, 2, minutes)) {
      return false;
    }
    if (minutes > 59) return false;
    f.offset_minutes = sign * (hours * 60 + minutes);
    return true;
  }

  // A zone name (GMT may carry an offset, "GMT+0800"), or an offset; or nothing.
  bool OptionalZone(Fields& f) {
    if (AtEnd()) return true;
    size_t start = i_;
    if (const Token* w = Word()) {
      for (const ZoneName& zone : kZones) {
        if (EqualsLower(w->text, zone.name)) {
          f.offset_minutes = zone.offset_minutes;
          if (zone.name == "gmt" || zone.name == "utc") {
            Fields with_offset;
            size_t after_name = i_;
            if (SignedOffset(with_offset)) {
              f.offset_minutes = with_offset.offset_minutes;
            } else {
              // Gives back a sign that was consumed without a valid offset. In "GMT+08" the '+' is
              // then left over, and the caller's AtEnd check rejects the text.
              i_ = after_name;
            }
          }
          return true;
        }
      }
      i_ = start;
      return false;
    }
    return SignedOffset(f);
  }

 private:
  const std::vector<Token>& t_;
  size_t i_ = 0;
};

// 2024/05/01 [08:30[:15[.250]]], local time.
bool MatchSlashed(const std::vector<Token>& tokens, Fields& f) {
  Matcher m(tokens);
  if (!m.Number(4, 4, f.year) || !m.Punct('/') || !m.Number(1, 2, f.month) || !m.Punct('/') ||
      !m.Number(1, 2, f.day)) {
    return false;
  }
  return m.AtEnd() || (m.Time(f) && m.AtEnd());
}

// 2024-05-01 08:30:00.500+08:00 (Duktape's toString), zone optional.
bool MatchDashed(const std::vector<Token>& tokens, Fields& f) {
  Matcher m(tokens);
  if (!m.Number(4, 4, f.year) || !m.Punct('-') || !m.Number(2, 2, f.month) || !m.Punct('-') ||
      !m.Number(2, 2, f.day) || !m.Time(f)) {
    return false;
  }
  return m.OptionalZone(f) && m.AtEnd();
}

// [Wed,] 01 May 2024 [08:30[:00] [GMT]]
bool MatchRfc(const std::vector<Token>& tokens, Fields& f) {
  Matcher m(tokens);
  if (m.Weekday()) m.Punct(',');
  if (!m.Number(1, 2, f.day) || !m.Month(f.month) || !m.Number(4, 4, f.year)) return false;
  if (m.AtEnd()) return true;
  return m.Time(f) && m.OptionalZone(f) && m.AtEnd();
}

// [Wed] May 01 2024 [08:30:00 [GMT+0800]] [(zone name)]
bool MatchToString(const std::vector<Token>& tokens, Fields& f) {
  Matcher m(tokens);
  // The weekday is optional and not compared with the date, so a wrong one changes nothing.
  m.Weekday();
  if (!m.Month(f.month) || !m.Number(1, 2, f.day) || !m.Number(4, 4, f.year)) return false;
  if (m.AtEnd()) return true;
  return m.Time(f) && m.OptionalZone(f) && m.AtEnd();
}

std::optional<double> ToTimeValue(const Fields& f) {
  // A day up to 31 passes in every month and rolls over below: 2024/02/31 becomes March 2. Hour 24
  // is accepted only as exactly 24:00, midnight of the next day.
  if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > 31 || f.hour > 24 || f.minute > 59 ||
      f.second > 59 || (f.hour == 24 && (f.minute != 0 || f.second != 0 || f.millisecond != 0))) {
    return std::nullopt;
  }
  double ms =
      static_cast<double>(DaysFromCivil(f.year, static_cast<unsigned>(f.month), 1) + (f.day - 1)) *
          86'400'000.0 +
      ((f.hour * 60.0 + f.minute) * 60.0 + f.second) * 1000.0 + f.millisecond;
  // `ms` holds the fields read as if they were UTC, so an eastern offset is subtracted: 08:30 at
  // +08:00 is 510 - 480 = 30 minutes, or 00:30 UTC.
  if (f.offset_minutes) return ms - *f.offset_minutes * 60'000.0;
  return ms - OffsetForLocal(ms) * 1000.0;
}

}  // namespace

std::optional<double> ParseDateText(std::string_view text) {
  auto tokens = Tokenize(text);
  if (!tokens || tokens->empty()) return std::nullopt;
  Fields f;
  // A failed form may have filled in some fields, so they are reset before the next. Once a form
  // matches, an out-of-range field fails the parse without trying the others.
  if (MatchSlashed(*tokens, f) || (f = {}, MatchDashed(*tokens, f)) ||
      (f = {}, MatchRfc(*tokens, f)) || (f = {}, MatchToString(*tokens, f))) {
    return ToTimeValue(f);
  }
  return std::nullopt;
}

std::string FormatTimePoint(double ms) {
  // Rounds down so that the milliseconds stay non-negative before 1970: -500 gives second -1 and
  // 500 ms. `ms` must be finite, as it is converted to integers.
  double seconds = std::floor(ms / 1000.0);
  auto millis = static_cast<int>(ms - seconds * 1000.0);
  int offset = UtcOffsetAt(ms);
  auto local = static_cast<int64_t>(seconds) + offset;
  // Division rounding down, where plain division would round towards zero: local second -1 falls
  // on day -1, at second 86399 (23:59:59).
  int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  auto second_of_day = static_cast<int>(local - days * 86400);
  CivilDate date = CivilFromDays(days);

  std::string out;
  if (date.year < 0) {
    // The sign is written apart because the width would count it: year -5 becomes "-0005", not
    // "-005".
    fmt::format_to(std::back_inserter(out), "-{:04}", -date.year);
  } else {
    fmt::format_to(std::back_inserter(out), "{:04}", date.year);
  }
  fmt::format_to(std::back_inserter(out), "-{:02}-{:02}T{:02}:{:02}:{:02}", date.month, date.day,
                 second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60);
  if (millis != 0) {
    // Padded before trimming, so 50 ms becomes "050" and then "05". The loop stops because a
    // non-zero value has a non-zero digit.
    std::string fraction = fmt::format("{:03}", millis);
    while (fraction.back() == '0') fraction.pop_back();
    out += '.';
    out += fraction;
  }
  if (offset == 0) {
    out += 'Z';
  } else {
    // The sign comes from the offset itself, as the hours may be zero: -1800 seconds gives
    // "-00:30". Odd seconds of an offset are dropped.
    int minutes = (offset < 0 ? -offset : offset) / 60;
    fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", offset < 0 ? '-' : '+', minutes / 60,
                   minutes % 60);
  }
  return out;
}

}  // namespace marrick::flow::script
