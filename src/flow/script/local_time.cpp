#include "flow/script/local_time.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "flow/script/backstop.h"

namespace marrick::flow::script {
namespace {
constexpr double kMsPerDay = 86'400'000.0;
}

int UtcOffsetAt(double utc_ms) {
  if (!std::isfinite(utc_ms)) return 0;
  // The C library holds its time-zone lock in here: the backstop must not jump from it.
  OutsideInterpreter outside;
  auto seconds = static_cast<time_t>(std::floor(utc_ms / 1000.0));
  tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return 0;
  return static_cast<int>(local.tm_gmtoff);
}

int OffsetForLocal(double local_ms) {
  if (!std::isfinite(local_ms)) return 0;
  // Assumes at most one change within a day of the local time. Reading the instant with the
  // larger of the offsets around the change gives a moment before the change exactly when
  // the local time lies before its later end, which is the rule above.
  int before = UtcOffsetAt(local_ms - kMsPerDay);
  int after = UtcOffsetAt(local_ms + kMsPerDay);
  return UtcOffsetAt(local_ms - std::max(before, after) * 1000.0);
}

// Howard Hinnant's algorithms (public domain), valid over the whole range of time values.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yoe = static_cast<unsigned>(year - era * 400);
  const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

CivilDate CivilFromDays(int64_t days) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2);
  return {year, month, day};
}

}  // namespace marrick::flow::script
