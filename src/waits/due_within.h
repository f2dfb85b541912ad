#pragma once

// The duration that --due-within takes.

#include <chrono>
#include <string_view>

#include "errors/error.h"

namespace marrick::waits {

// A hundred years: far beyond any wait (MaxDelayInHour's default is under three years),
// and small enough that now plus it fits any clock.
inline constexpr std::chrono::days kMaxDueWithin{36500};

// One or more parts, each a whole number and a unit, "d", "h", "m" or "s", largest unit
// first and each unit once ("90s", "15m", "2h", "1d", "1h30m"); up to kMaxDueWithin. Fails
// with a text that says what is taken.
[[nodiscard]] Result<std::chrono::milliseconds> ParseDueWithin(std::string_view text);

}  // namespace marrick::waits
