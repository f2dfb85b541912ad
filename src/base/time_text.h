#pragma once

// Instants and durations as the executable's commands show them to people.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "base/clock.h"

namespace marrick {

// "YYYY-MM-DD HH:mm:ss" in the process's local time zone (TZ), the form a "date" delay's date
// is written in; the fraction of a second is dropped (rounded down).
inline std::string LocalDateTimeText(Clock::time_point t) {
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

// "2d 1h 0m 5s": days, hours, minutes and whole seconds (the fraction dropped), the leading
// units that are zero left out ("5s", "3m 0s", "0s"); a negative duration of a second or
// more has "-" before it ("-1m 30s").
inline std::string DurationText(std::chrono::milliseconds d) {
  const int64_t ms = d.count();
  // Negated as unsigned, so that the most negative count does not overflow.
  const uint64_t s = (ms < 0 ? 0 - static_cast<uint64_t>(ms) : static_cast<uint64_t>(ms)) / 1000;
  const uint64_t parts[] = {s / 86400, s / 3600 % 24, s / 60 % 60, s % 60};
  const char units[] = {'d', 'h', 'm', 's'};
  std::string out = ms < 0 && s > 0 ? "-" : "";
  bool started = false;
  for (size_t i = 0; i < 4; ++i) {
    if (!started && parts[i] == 0 && i < 3) continue;
    if (started) out += ' ';
    started = true;
    out += std::to_string(parts[i]);
    out += units[i];
  }
  return out;
}

}  // namespace marrick
