// The date and period parsers. The input is the date text; its first 24 bytes, read as
// three 64-bit counts, are also a period. Neither may crash or overflow whatever it is given,
// and each keeps its promise:
// - a date that reads gives the time point whose RFC 3339 text (in UTC, where no local
//   time is skipped or repeated) is the date read, or the earliest time point for a year
//   before the range a time point holds;
// - a period gives a time exactly when its sum and the wake-up time fit 64-bit
//   nanoseconds, and the remaining time from now is then that sum.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>

#include "base/clock.h"
#include "delay/delay_time.h"
#include "fuzz_check.h"
#include "logging/line_format.h"

using namespace marrick;

namespace {

class FixedClock final : public Clock {
 public:
  time_point Now() const override { return time_point(std::chrono::seconds(1'700'000'000)); }
};

// The date as RFC 3339 text to whole seconds in UTC: "2024-05-01 8:30:00.25" gives
// "2024-05-01T08:30:00Z". Only called for a text that read, so its layout is known.
std::string Rfc3339Of(const std::string& date) {
  const size_t colon = date.find(':');
  std::string hour = date.substr(11, colon - 11);
  if (hour.size() == 1) hour.insert(0, "0");
  return date.substr(0, 10) + "T" + hour + date.substr(colon, 6) + "Z";
}

void CheckDate(const std::string& text) {
  auto t = delay::timeFromDate(delay::DelayConfig{.DelayType = "date", .DateStr = text});
  if (!t) return;
  if (*t == delay::TimePoint::min()) {
    FUZZ_CHECK(std::atoi(text.substr(0, 4).c_str()) < 1678, "date: %s\n", text.c_str());
    return;
  }
  const std::string formatted = logging::FormatRfc3339(*t);
  FUZZ_CHECK(formatted == Rfc3339Of(text), "date: %s\nformatted: %s\n", text.c_str(),
             formatted.c_str());
}

void CheckPeriod(int64_t days, int64_t hours, int64_t minutes) {
  static FixedClock clock;
  constexpr __int128 kMinute = __int128{60} * 1'000'000'000;
  const __int128 sum = days * (24 * 60 * kMinute) + hours * (60 * kMinute) + minutes * kMinute;
  const __int128 now = std::chrono::nanoseconds(clock.Now().time_since_epoch()).count();
  auto fits = [](__int128 n) {
    return n >= std::numeric_limits<int64_t>::min() && n <= std::numeric_limits<int64_t>::max();
  };
  auto t = delay::timeFromPeriod(
      delay::DelayConfig{.DelayType = "period", .Days = days, .Hours = hours, .Minutes = minutes},
      clock);
  FUZZ_CHECK(t.has_value() == (fits(sum) && fits(now + sum)), "days %lld hours %lld minutes %lld\n",
             static_cast<long long>(days), static_cast<long long>(hours),
             static_cast<long long>(minutes));
  if (t) FUZZ_CHECK(delay::RemainingTime(*t, clock.Now()).count() == sum);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "UTC", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckDate(std::string(reinterpret_cast<const char*>(data), size));
  if (size >= 3 * sizeof(int64_t)) {
    int64_t counts[3];
    std::memcpy(counts, data, sizeof counts);
    CheckPeriod(counts[0], counts[1], counts[2]);
  }
  return 0;
}
