/*
 * Turns a text such as 1h30m into milliseconds by taking one number and one unit off its front per
 * turn. The sum is kept in whole seconds and checked against kMaxDueWithin before each part is
 * added.
 */
#include "waits/due_within.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>

namespace marrick::waits {

Result<std::chrono::milliseconds> ParseDueWithin(std::string_view text) {
  const auto bad = [&] {
    return Fail(
        fmt::format("\"{}\" is no duration: a whole number and a unit (d, h, m or s), or several "
                    "from the largest unit down, such as 90s, 15m, 2h, 1d or 1h30m",
                    text));
  };
  static constexpr struct {
    char unit;
    int64_t seconds;
  } kUnits[] = {{'d', 86400}, {'h', 3600}, {'m', 60}, {'s', 1}};
  constexpr int64_t kMaxSeconds = std::chrono::seconds(kMaxDueWithin).count();
  std::string_view rest = text;
  if (rest.empty()) return bad();
  int64_t seconds = 0;
  size_t next_unit = 0;  // units come largest first, each once
  while (!rest.empty()) {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    if (ec == std::errc::result_out_of_range) {
      return Fail(fmt::format("\"{}\" is longer than {}d", text, kMaxDueWithin.count()));
    }
    // from_chars reads "-0" as 0, which the test for n < 0 lets through, so the sign itself is
    // looked at too.
    if (ec != std::errc() || n < 0 || rest.front() == '-' || rest.front() == '+') return bad();
    rest.remove_prefix(static_cast<size_t>(end - rest.data()));
    if (rest.empty()) return bad();
    // The search starts past the last unit used: in "30m1h" it starts at s after the m, finds no h
    // and refuses.
    size_t unit = next_unit;
    while (unit < std::size(kUnits) && kUnits[unit].unit != rest.front()) ++unit;
    if (unit == std::size(kUnits)) return bad();
    rest.remove_prefix(1);
    next_unit = unit + 1;
    // Dividing first keeps the product from overflowing. 36501d fails here; 36500d1s passes for
    // both parts and fails on the sum.
    if (n > kMaxSeconds / kUnits[unit].seconds ||
        seconds + n * kUnits[unit].seconds > kMaxSeconds) {
      return Fail(fmt::format("\"{}\" is longer than {}d", text, kMaxDueWithin.count()));
    }
    seconds += n * kUnits[unit].seconds;
  }
  return std::chrono::milliseconds(seconds * 1000);
}

}  // namespace marrick::waits
