// The durations --due-within takes, and what it refuses.

#include "waits/due_within.h"

#include <gtest/gtest.h>

namespace marrick::waits {
namespace {

using namespace std::chrono_literals;

// The parts add up: 1d2h3m4s is 86400 + 7200 + 180 + 4 = 93784 s. Leading zeros are allowed (007m
// is 7 minutes), and the longest duration, 36500d, is itself accepted.
TEST(DueWithin, TakesWholeNumbersWithUnitsLargestFirst) {
  struct Case {
    std::string text;
    std::chrono::milliseconds want;
  } cases[] = {
      {"90s", 90s},   {"15m", 15min},   {"2h", 2h},           {"1d", 24h},
      {"0s", 0s},     {"1h30m", 90min}, {"1d2h3m4s", 93784s}, {"36500d", kMaxDueWithin},
      {"007m", 7min},
  };
  for (const Case& c : cases) {
    auto parsed = ParseDueWithin(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().text();
    EXPECT_EQ(*parsed, c.want) << c.text;
  }
}

// 36500 days are 3153600000 s, so 3153600001s is one second too long. The row of nines does not
// fit in 64 bits and must be reported as too long, not wrap round to a small value. 30m1h and 1h1h
// fail because units must strictly shrink from left to right.
TEST(DueWithin, RefusesWhatIsNoDurationOrTooLong) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "\"\" is no duration"},
      {"90", "\"90\" is no duration"},
      {"s", "\"s\" is no duration"},
      {"1.5h", "\"1.5h\" is no duration"},
      {"-5m", "\"-5m\" is no duration"},
      {"+5m", "\"+5m\" is no duration"},
      {"5ms", "\"5ms\" is no duration"},
      {"5 m", "\"5 m\" is no duration"},
      {"30m1h", "\"30m1h\" is no duration"},
      {"1h1h", "\"1h1h\" is no duration"},
      {"2w", "\"2w\" is no duration"},
      {"36500d1s", "\"36500d1s\" is longer than 36500d"},
      {"9999999999999999999999s", "is longer than 36500d"},
      {"3153600001s", "is longer than 36500d"},
  };
  for (const Case& c : cases) {
    auto parsed = ParseDueWithin(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_NE(parsed.error().text().find(c.error), std::string::npos)
        << c.text << ": " << parsed.error().text();
  }
  // The refusal also shows forms that are accepted.
  EXPECT_NE(ParseDueWithin("1x").error().text().find("90s, 15m, 2h, 1d or 1h30m"),
            std::string::npos);
}

}  // namespace
}  // namespace marrick::waits
