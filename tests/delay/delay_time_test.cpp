#include "delay/delay_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "clock/manual_clock.h"
#include "logging/line_format.h"

namespace marrick::delay {
namespace {

using namespace std::chrono_literals;

// Runs the test body in a fixed zone and restores the process's zone afterwards.
class ZoneTest : public ::testing::Test {
 protected:
  void UseZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

using TimeFromDateTest = ZoneTest;

TEST_F(TimeFromDateTest, ReadsLocalDateTime) {
  UseZone("Asia/Shanghai");
  struct Case {
    std::string in;
    int64_t unix_seconds;
    int64_t extra_ms;
  };
  const Case cases[] = {
      {"2024-05-01 08:30:00", 1714523400, 0},
      {"2024-05-01 8:30:00", 1714523400, 0},  // the hour may have one digit
      {"2024-02-29 23:59:59", 1709222399, 0},
      {"2024-05-01 08:30:00.250", 1714523400, 250},
  };
  for (const auto& c : cases) {
    auto t = timeFromDate(DelayConfig{.DateStr = c.in});
    ASSERT_TRUE(t) << c.in << ": " << t.error().text();
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count(),
              c.unix_seconds * 1000 + c.extra_ms)
        << c.in;
  }
}

TEST_F(TimeFromDateTest, RejectsOtherForms) {
  UseZone("UTC");
  struct Case {
    std::string in, error;
  };
  const Case cases[] = {
      {"2024-05-01T08:30:00",
       R"(parsing time "2024-05-01T08:30:00" as "2006-01-02 15:04:05": cannot parse "T08:30:00" as " ")"},
      {"", R"(parsing time "" as "2006-01-02 15:04:05": cannot parse "" as "2006")"},
      {"2024-5-01 08:30:00",
       R"(parsing time "2024-5-01 08:30:00" as "2006-01-02 15:04:05": cannot parse "5-01 08:30:00" as "01")"},
      {"2024-05-01 08:30",
       R"(parsing time "2024-05-01 08:30" as "2006-01-02 15:04:05": cannot parse "" as ":")"},
      {"2024-13-01 08:30:00", R"(parsing time "2024-13-01 08:30:00": month out of range)"},
      {"2023-02-29 08:30:00", R"(parsing time "2023-02-29 08:30:00": day out of range)"},
      {"2024-05-01 24:00:00", R"(parsing time "2024-05-01 24:00:00": hour out of range)"},
      {"2024-05-01 08:30:00 ", R"(parsing time "2024-05-01 08:30:00 ": extra text: " ")"},
  };
  for (const auto& c : cases) {
    auto t = timeFromDate(DelayConfig{.DateStr = c.in});
    ASSERT_FALSE(t) << c.in;
    EXPECT_EQ(t.error().text(), c.error);
  }
}

// A time point counts 64-bit nanoseconds from 1970. A date before its range is in the past
// and due at once, as any past date is; a date after it could never be waited for.
TEST_F(TimeFromDateTest, DatesBeyondATimePointAreDueAtOnceOrRefused) {
  UseZone("UTC");
  for (std::string in : {"1443-01-01 00:00:00", "1677-12-31 23:59:59", "0000-01-01 00:00:00"}) {
    auto t = timeFromDate(DelayConfig{.DateStr = in});
    ASSERT_TRUE(t) << in << ": " << t.error().text();
    EXPECT_EQ(*t, TimePoint::min()) << in;
    EXPECT_LT(RemainingTime(*t, std::chrono::system_clock::now()), 0ns) << in;
  }
  for (std::string in : {"2262-01-01 00:00:00", "2263-05-01 08:30:00", "9999-12-31 23:59:59"}) {
    auto t = timeFromDate(DelayConfig{.DateStr = in});
    ASSERT_FALSE(t) << in;
    EXPECT_EQ(t.error().text(), "parsing time \"" + in + "\": year outside the range 1678 to 2261");
  }
  // A date before the range is still read in full: a bad one fails as any other.
  EXPECT_EQ(timeFromDate(DelayConfig{.DateStr = "1600-02-30 00:00:00"}).error().text(),
            "parsing time \"1600-02-30 00:00:00\": day out of range");
  for (std::string in : {"1678-01-01 00:00:00", "2261-12-31 23:59:59"}) {
    auto t = timeFromDate(DelayConfig{.DateStr = in});
    ASSERT_TRUE(t) << in;
    EXPECT_EQ(logging::FormatRfc3339(*t), in.substr(0, 10) + "T" + in.substr(11) + "Z");
  }
}

// The remaining time of the oldest and the latest date saturates instead of wrapping.
TEST(RemainingTimeTest, SaturatesAtTheLimitsOfNanoseconds) {
  const TimePoint oldest = timeFromDate(DelayConfig{.DateStr = "1678-01-01 00:00:00"}).value();
  const TimePoint latest = timeFromDate(DelayConfig{.DateStr = "2261-12-31 23:59:59"}).value();
  EXPECT_EQ(RemainingTime(oldest, latest), std::chrono::nanoseconds::min());
  EXPECT_EQ(RemainingTime(latest, oldest), std::chrono::nanoseconds::max());
  const TimePoint now{std::chrono::seconds(1'700'000'000)};
  EXPECT_EQ(RemainingTime(now + 90min, now), 90min);
  EXPECT_EQ(RemainingTime(now - 90min, now), -90min);
}

TEST(TimeFromPeriodTest, AddsDaysHoursAndMinutesToNow) {
  testing::ManualClock clock;
  auto t = timeFromPeriod(DelayConfig{.Days = 1, .Hours = -1, .Minutes = 30}, clock);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t - clock.Now(), 23h + 30min);
  EXPECT_EQ(*timeFromPeriod(DelayConfig{}, clock), clock.Now());
}

TEST(TimeFromPeriodTest, RefusesPeriodsBeyond64BitNanoseconds) {
  testing::ManualClock clock;
  for (auto config :
       {DelayConfig{.Days = 106752}, DelayConfig{.Hours = INT64_MAX},
        DelayConfig{.Days = 100000, .Hours = 100000 * 24}, DelayConfig{.Minutes = INT64_MIN}}) {
    auto t = timeFromPeriod(config, clock);
    ASSERT_FALSE(t) << config.Days << " " << config.Hours << " " << config.Minutes;
    EXPECT_TRUE(t.error().text().starts_with("延时时间段超出范围:"));
  }
  EXPECT_TRUE(timeFromPeriod(DelayConfig{.Days = 50000}, clock));
  // Only the sum counts: a count too large alone may be offset by another.
  auto offset =
      timeFromPeriod(DelayConfig{.Days = 200000, .Hours = -200000 * 24, .Minutes = 1}, clock);
  ASSERT_TRUE(offset) << offset.error().text();
  EXPECT_EQ(*offset - clock.Now(), 1min);
}

}  // namespace
}  // namespace marrick::delay
