#include "delay/delay_time.h"

#include <fmt/format.h>

#include <ctime>
#include <limits>

namespace marrick::delay {

namespace {

constexpr std::string_view kLayout = "2006-01-02 15:04:05";

// Reads the local date-time layout element by element, the way the error texts name
// them: each element of kLayout with the text still to be read.
class DateReader {
 public:
  explicit DateReader(std::string_view text) : text_(text), rest_(text) {}

  // Reads exactly `width` digits (or 1-2 for the hour) for the layout element `element`.
  bool Number(std::string_view element, int min_width, int max_width, int& out) {
    size_t n = 0;
    out = 0;
    while (n < rest_.size() && n < static_cast<size_t>(max_width) && rest_[n] >= '0' &&
           rest_[n] <= '9') {
      out = out * 10 + (rest_[n] - '0');
      ++n;
    }
    if (n < static_cast<size_t>(min_width)) return Bad(element);
    rest_.remove_prefix(n);
    return true;
  }

  bool Literal(std::string_view element) {
    if (!rest_.starts_with(element)) return Bad(element);
    rest_.remove_prefix(element.size());
    return true;
  }

  // An optional fraction of a second right after the seconds.
  void Fraction(int64_t& nanos) {
    nanos = 0;
    if (rest_.size() < 2 || rest_[0] != '.' || rest_[1] < '0' || rest_[1] > '9') return;
    size_t n = 1;
    int64_t scale = 100'000'000;
    while (n < rest_.size() && rest_[n] >= '0' && rest_[n] <= '9') {
      nanos += (rest_[n] - '0') * scale;
      scale /= 10;
      ++n;
    }
    rest_.remove_prefix(n);
  }

  std::string_view rest() const { return rest_; }

  Error error(std::string_view what = {}) const {
    if (!what.empty()) {
      return Error(fmt::format("parsing time \"{}\": {}", text_, what));
    }
    return Error(fmt::format("parsing time \"{}\" as \"{}\": cannot parse \"{}\" as \"{}\"", text_,
                             kLayout, bad_rest_, bad_element_));
  }

 private:
  bool Bad(std::string_view element) {
    bad_element_ = element;
    bad_rest_ = rest_;
    return false;
  }

  std::string_view text_;
  std::string_view rest_;
  std::string_view bad_element_;
  std::string_view bad_rest_;
};

constexpr int kFirstYear = 1678;
constexpr int kLastYear = 2261;

bool IsLeap(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int DaysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

}  // namespace

Result<TimePoint> timeFromDate(const DelayConfig& config) {
  DateReader r(config.DateStr);
  int year, month, day, hour, minute, second;
  if (!r.Number("2006", 4, 4, year) || !r.Literal("-") || !r.Number("01", 2, 2, month) ||
      !r.Literal("-") || !r.Number("02", 2, 2, day) || !r.Literal(" ") ||
      !r.Number("15", 1, 2, hour) || !r.Literal(":") || !r.Number("04", 2, 2, minute) ||
      !r.Literal(":") || !r.Number("05", 2, 2, second)) {
    return Fail(r.error());
  }
  int64_t nanos = 0;
  r.Fraction(nanos);
  if (!r.rest().empty()) {
    return Fail(
        Error(fmt::format("parsing time \"{}\": extra text: \"{}\"", config.DateStr, r.rest())));
  }
  if (month < 1 || month > 12) return Fail(r.error("month out of range"));
  if (day < 1 || day > DaysIn(month, year)) return Fail(r.error("day out of range"));
  if (hour > 23) return Fail(r.error("hour out of range"));
  if (minute > 59) return Fail(r.error("minute out of range"));
  if (second > 59) return Fail(r.error("second out of range"));

  // The whole years a time point holds (it ends in April 1677 and April 2262); checked on
  // the year first, so that mktime never sees one it cannot represent either. A date before
  // them is in the past like any other, and a past date is due at once: it becomes the
  // earliest time point. A date after them could never be waited for, and is refused.
  if (year < kFirstYear) return TimePoint::min();
  if (year > kLastYear) {
    return Fail(r.error(fmt::format("year outside the range {} to {}", kFirstYear, kLastYear)));
  }

  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;  // the zone's rules decide, also around daylight-saving changes
  time_t seconds = mktime(&tm);
  return std::chrono::system_clock::from_time_t(seconds) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(
             std::chrono::nanoseconds(nanos));
}

std::chrono::nanoseconds RemainingTime(TimePoint wake, TimePoint now) {
  auto wake_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wake.time_since_epoch());
  auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  int64_t remaining;
  if (__builtin_sub_overflow(wake_ns.count(), now_ns.count(), &remaining)) {
    return wake_ns < now_ns ? std::chrono::nanoseconds::min() : std::chrono::nanoseconds::max();
  }
  return std::chrono::nanoseconds(remaining);
}

Result<TimePoint> timeFromPeriod(const DelayConfig& config, const Clock& clock) {
  // Summed in 128 bits, where no product or sum of three 64-bit counts can overflow; the
  // period and the wake-up time must then each fit a signed 64-bit count of nanoseconds.
  constexpr __int128 kMinute = __int128{60} * 1'000'000'000;
  const __int128 total =
      config.Days * (24 * 60 * kMinute) + config.Hours * (60 * kMinute) + config.Minutes * kMinute;
  const __int128 wake =
      total +
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch()).count();
  constexpr __int128 kMin = std::numeric_limits<int64_t>::min();
  constexpr __int128 kMax = std::numeric_limits<int64_t>::max();
  if (total < kMin || total > kMax || wake < kMin || wake > kMax) {
    return Fail(
        fmt::format("延时时间段超出范围:{}天{}时{}分", config.Days, config.Hours, config.Minutes));
  }
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::nanoseconds(static_cast<int64_t>(wake))));
}

}  // namespace marrick::delay
