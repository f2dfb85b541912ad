#pragma once

#include <cstdint>
#include <string>

#include "json/json.h"

namespace marrick::delay {

// A delay node's configuration, as resolved from the job's "config" header.
struct DelayConfig {
  std::string DelayType;  // "date" or "period", in any letter case
  std::string DateStr;    // for "date": local "YYYY-MM-DD hh:mm:ss"
  int64_t Days = 0;       // for "period"; negative values are accepted
  int64_t Hours = 0;
  int64_t Minutes = 0;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field{"delay_type", &DelayConfig::DelayType},
      json::Field{"date", &DelayConfig::DateStr}, json::Field{"days", &DelayConfig::Days},
      json::Field{"hours", &DelayConfig::Hours}, json::Field{"minutes", &DelayConfig::Minutes});
};

}  // namespace marrick::delay
