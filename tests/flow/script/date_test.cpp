/*
 * Evaluates Date and moment expressions in the script engine under a chosen local time zone and
 * compares the results with fixed values. The first test covers the texts Date.parse accepts or
 * turns into NaN, the second the local times around daylight-saving changes. The zone has to be in
 * place before an expression is evaluated, since most expected values depend on it.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "flow/script/script_engine.h"
#include "script_test_support.h"

namespace marrick::flow {
namespace {

using ::marrick::flow::testing::Eval;
using ::marrick::flow::testing::ScopedTimeZone;

// Writes the text as a JSON string, which also serves as a script string literal, so quotes or
// backslashes in a case cannot end the literal early.
std::string Quoted(std::string_view text) {
  std::string out;
  json::WriteString(text, out);
  return out;
}

TEST(ScriptDateTest, DateParseTakesTheTextsOtherEnginesTake) {
  // Shanghai is at UTC+8 all year, so a text without a zone lands eight hours earlier in UTC:
  // "2024/05/01" is local midnight, 2024-04-30T16:00Z, or 1714492800000.
  ScopedTimeZone zone("Asia/Shanghai");
  ScriptEngine engine;
  struct Case {
    const char* text;
    double time;  // NaN: not a date
  };
  // A zone in the text overrides the local one: 08:30 EDT is UTC-4, so 12:30Z, or 1714566600000.
  const Case cases[] = {
      {"Wed, 01 May 2024 08:30:00 GMT", 1714552200000},
      {"01 May 2024 08:30:00 +0800", 1714523400000},
      {"Wed, 1 May 2024 08:30 EDT", 1714566600000},
      {"Wed May 01 2024 08:30:00 GMT+0800 (China Standard Time)", 1714523400000},
      {"Wed May 01 2024", 1714492800000},
      {"2024-05-01 08:30:00.500+08:00", 1714523400500},
      {"2024/05/01", 1714492800000},
      {"2024/05/01 08:30", 1714523400000},
      {"2024/5/1 8:30:15", 1714523415000},
      {"2024/05/01 08:30:15.250", 1714523415250},
      {"2024-05-01T08:30:00Z", 1714552200000},  // Duktape's own ISO 8601 parser
      {"2024/13/01", NAN},
      {"2024/05/01 25:00", NAN},
      {"Wed, 01 Foo 2024", NAN},
      {"yesterday", NAN},
      {"", NAN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = Eval(engine, "Date.parse(" + Quoted(c.text) + ")");
    ASSERT_TRUE(result.has_value()) << result.error().text();
    // NaN is unequal even to itself, so the expected side is tested with isnan and the script's
    // side by its text.
    if (std::isnan(c.time)) {
      EXPECT_EQ(result->text, "NaN");
    } else {
      EXPECT_EQ(result->exported.AsDouble(), c.time);
    }
  }
  // What the engine writes, it reads back; and moment falls back to these forms.
  auto round_trip = Eval(engine,
                         "[String(new Date(1714523400500)), new Date(1714523400500).toUTCString()]"
                         ".map(Date.parse).join() + ' ' + moment('2024/05/01 08:30').format()");
  // The half second in 1714523400500 must survive both written forms. The moment text names no
  // zone, so it is read as local time and printed with +08:00.
  ASSERT_TRUE(round_trip.has_value()) << round_trip.error().text();
  EXPECT_EQ(round_trip->text, "1714523400500,1714523400500 2024-05-01T08:30:00+08:00");
}

// Local times that a daylight-saving change skips or repeats resolve as in other engines:
// to the offset in force before the change.
TEST(ScriptDateTest, LocalTimesAroundDaylightSavingChangesResolveLikeOtherEngines) {
  struct Case {
    const char* zone;
    const char* expression;
    const char* text;
  };
  // Months count from 0 in the Date constructor, so 2 is March. New York's 02:30 on March 10 does
  // not exist; read at the earlier offset, UTC-5, it is 07:30Z, which clocks show as 03:30. On
  // November 3, 01:30 comes twice, and UTC-4 picks the first, 05:30Z. In moment, adding hours adds
  // elapsed time, while adding a day keeps the wall clock, here across 25 hours.
  const Case cases[] = {
      {"America/New_York", "new Date(2024, 2, 10, 2, 30).toISOString()",
       "2024-03-10T07:30:00.000Z"},
      {"America/New_York", "new Date(2024, 10, 3, 1, 30).toISOString()",
       "2024-11-03T05:30:00.000Z"},
      {"America/New_York", "new Date(2024, 10, 3, 2, 0).toISOString()", "2024-11-03T07:00:00.000Z"},
      {"America/New_York", "new Date(Date.UTC(2024, 10, 3, 6, 30)).getHours()", "1"},
      {"America/New_York", "moment('2024-03-10T01:30:00').add(1, 'hours').format()",
       "2024-03-10T03:30:00-04:00"},
      {"America/New_York", "moment('2024-11-03T00:30:00').add(1, 'days').format()",
       "2024-11-04T00:30:00-05:00"},
      {"Europe/Berlin", "new Date(2024, 2, 31, 2, 30).toISOString()", "2024-03-31T01:30:00.000Z"},
      {"Europe/Berlin", "new Date(2024, 9, 27, 2, 30).toISOString()", "2024-10-27T00:30:00.000Z"},
      {"Europe/Berlin", "new Date(2024, 9, 27, 3, 0).toISOString()", "2024-10-27T02:00:00.000Z"},
      {"Europe/Berlin", "new Date(Date.UTC(2024, 9, 27, 0, 30)).getHours()", "2"},
      {"Europe/Berlin", "moment('2024-03-31T01:30:00').add(1, 'hours').format()",
       "2024-03-31T03:30:00+02:00"},
  };
  // One engine serves all the cases while the zone changes between them, so an offset remembered
  // from an earlier zone would show up as a wrong result.
  ScriptEngine engine;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + ": " + c.expression);
    ScopedTimeZone zone(c.zone);
    auto result = Eval(engine, c.expression);
    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_EQ(result->text, c.text);
  }
}

}  // namespace
}  // namespace marrick::flow
