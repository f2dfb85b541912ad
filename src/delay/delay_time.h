#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "delay/delay_config.h"
#include "errors/error.h"

namespace marrick::delay {

using TimePoint = std::chrono::system_clock::time_point;

// The wake-up time of a "date" delay: DateStr read as local "YYYY-MM-DD hh:mm:ss" (a
// fraction of a second after the seconds is accepted). The error text says what did not
// parse, as in: parsing time "x" as "2006-01-02 15:04:05": cannot parse "x" as "2006".
// A time point counts 64-bit nanoseconds from 1970: a date before the year 1678 is in the
// past and gives the earliest time point (due at once, like any past date); a date after
// 2261 is refused with an error that says so instead of wrapping around.
[[nodiscard]] Result<TimePoint> timeFromDate(const DelayConfig& config);

// wake - now, saturated at the limits of 64-bit nanoseconds: a wake-up time centuries in
// the past stays in the past instead of wrapping into the far future.
std::chrono::nanoseconds RemainingTime(TimePoint wake, TimePoint now);

// The largest MaxDelayInHour the delay arithmetic can hold: the whole hours of 64-bit
// nanoseconds (about 292 years). A larger setting means this.
inline constexpr int64_t kLargestMaxDelayHours =
    std::chrono::duration_cast<std::chrono::hours>(std::chrono::nanoseconds::max()).count();

// The wake-up time of a "period" delay: now + Days×24h + Hours×1h + Minutes×1min. It is
// refused with a clear error exactly when the period's or the wake-up time's nanoseconds do
// not fit in 64 bits (a large count may be offset by a negative one).
[[nodiscard]] Result<TimePoint> timeFromPeriod(const DelayConfig& config, const Clock& clock);

}  // namespace marrick::delay
