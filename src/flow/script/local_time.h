#pragma once

#include <cstdint>

namespace marrick::flow::script {

// Time values are milliseconds since 1970-01-01T00:00:00Z as doubles, like the language's
// Date; offsets are seconds east of UTC in the process's time zone (TZ).

// The offset in force at the instant `utc_ms`; 0 for NaN and infinities.
int UtcOffsetAt(double utc_ms);

// The offset that turns the local date and time `local_ms` (the local fields read as if
// they were UTC) into an instant: instant = local_ms - offset * 1000. A local time that a
// change skips (spring forward) or repeats (fall back) takes the offset in force before the
// change, as other engines do: a non-existent 02:30 becomes 03:30 after the change, an
// ambiguous one is its earlier (daylight) occurrence.
int OffsetForLocal(double local_ms);

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12), and back.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day);
struct CivilDate {
  int64_t year;
  unsigned month;  // 1-12
  unsigned day;    // 1-31
};
CivilDate CivilFromDays(int64_t days);

}  // namespace marrick::flow::script
