#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace marrick::flow::script {

// The date texts Date.parse takes beyond Duktape's own ISO 8601 subset, as a time value
// (milliseconds since the epoch); nullopt when the text is none of them:
//   RFC 1123 / 2822   "Wed, 01 May 2024 08:30:00 GMT"  (weekday optional; zone GMT, UT,
//                     UTC, Z, +hhmm or a US zone name; no zone: local time)
//   toString forms    "Wed May 01 2024 08:30:00 GMT+0800 (CST)", "Wed May 01 2024"
//                     (other engines and moment's toString), and Duktape's own
//                     "2024-05-01 08:30:00.500+08:00"
//   slashed           "2024/05/01", "2024/05/01 08:30", "2024/05/01 08:30:15[.250]"
//                     in local time
std::optional<double> ParseDateText(std::string_view text);

// A time value as RFC 3339 text in the local zone with the fraction trimmed of trailing
// zeros and left out when zero ("2024-05-01T08:30:00.5+08:00"; "Z" for a zero offset).
std::string FormatTimePoint(double ms);

}  // namespace marrick::flow::script
