#pragma once

// The process's time zone. It decides every "date" delay ("2024-05-01 08:30:00" is a local
// time) and the times of the log, and a container runs in UTC unless told otherwise, so the
// service states the zone it uses at start-up and `marrick check-config` prints it.

#include <chrono>
#include <optional>
#include <string>

#include "errors/error.h"
#include "shell/config_loader.h"

namespace marrick::shell {

struct TimeZone {
  std::string name;          // "Asia/Shanghai", a POSIX rule such as "CST-8", or "UTC"
  std::string source;        // "TZ", "/etc/localtime", or "default" (neither is there)
  std::string abbreviation;  // at `at`: "CST"
  std::string offset;        // at `at`: "+08:00"
};

// The zone the C library reads local times in, described at `at`. TZ wins when it is set
// (a leading ":" is dropped); then /etc/localtime, whose link target or /etc/timezone gives
// the name; without either the C library uses UTC. Fails when TZ names a zone for which
// there is no file in the zone directory (TZDIR, else /usr/share/zoneinfo) and which is no
// POSIX rule either: the C library then silently uses UTC, and every local time would be
// off by the zone's offset.
[[nodiscard]] Result<TimeZone> DescribeTimeZone(
    const EnvLookup& env,
    std::chrono::system_clock::time_point at = std::chrono::system_clock::now());

// "Asia/Shanghai (TZ), now +08:00 CST": the zone for people.
std::string ToText(const TimeZone& zone);

}  // namespace marrick::shell
