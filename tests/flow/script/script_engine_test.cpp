/*
 * Checks the script engine from outside: scripts go in with a JSON argument, and what comes back
 * is either a text plus an exported JSON value, or a failure with its exact text. Most cases wrap
 * an expression through Eval, while those that need top-level code, a missing handler or a thrown
 * value call DoScript directly. One fixture engine serves every evaluation of a test, so several
 * tests run a harmless script after a failing or polluting one to see that nothing carries over.
 * Time zone and clock are pinned, which makes dates and console prefixes comparable as literal
 * strings. The last test shares one engine among threads.
 */
#include "flow/script/script_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "clock/manual_clock.h"
#include "script_test_support.h"

namespace marrick::flow {
namespace {

using ::marrick::flow::testing::Eval;
using ::marrick::flow::testing::Handler;
using ::marrick::flow::testing::Json;
using ::marrick::flow::testing::ScopedTimeZone;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// 2023-11-14T22:13:20Z, 2023-11-15 06:13:20 in Shanghai.
const Clock::time_point kNow{std::chrono::seconds(1'700'000'000)};

// Member order matters: the zone is set before the engine is constructed, and the clock, which the
// engine gets by pointer, is constructed before the engine and destroyed after it.
class ScriptEngineTest : public ::testing::Test {
 protected:
  ScopedTimeZone zone_{"Asia/Shanghai"};
  marrick::testing::ManualClock clock_{kNow};
  ScriptEngine engine_{ScriptSettings{.clock = &clock_}};
  // "big" is the largest int64 and "ubig" the largest uint64. A double holds neither exactly, so
  // they reveal whether a value went through the interpreter's number type.
  json::Value argument_ = Json(R"({
    "a": 2, "b": 7, "s": "text", "t": "2024-05-01T08:30:00",
    "o": {"x": [1, 2.5, {"y": null}], "ok": true},
    "big": 9223372036854775807, "ubig": 18446744073709551615
  })");
};

// One expression with both forms of its result. They are checked separately because they differ:
// undefined has the text "undefined" but exports as null, and an object's text is "[object
// Object]" while its export keeps the members.
struct Conversion {
  const char* expression;
  const char* text;
  const char* exported;  // JSON
};

// Exported members come out in name order, not in the order the script wrote them: {f, u, d}
// becomes d, f, u. Functions, undefined and invalid dates export as null instead of being left
// out. Dates carry the +08:00 offset of the fixture's zone, so 00:30 UTC reads 08:30, and the
// exported form drops trailing zeros of the fraction (.500 becomes .5, .000 disappears).
TEST_F(ScriptEngineTest, ConvertsResultsToTextAndExportedValue) {
  const Conversion cases[] = {
      {R"(c["a"] + 1)", "3", "3"},
      {R"(c["s"] + "!")", "text!", R"("text!")"},
      {"c.a > 1", "true", "true"},
      {"null", "null", "null"},
      {"undefined", "undefined", "null"},
      {"c.o", "[object Object]", R"({"ok":true,"x":[1,2.5,{"y":null}]})"},
      {"[1, [2, 3], {}, null]", "1,2,3,[object Object],", R"([1,[2,3],{},null])"},
      {"({f: function () {}, u: undefined, d: new Date(NaN)})", "[object Object]",
       R"({"d":null,"f":null,"u":null})"},
      {"1e21", "1e+21", "1e+21"},
      {"1e-7", "1e-7", "1e-7"},
      {"0.1 + 0.2", "0.30000000000000004", "0.30000000000000004"},
      {"123456789012345680000", "123456789012345680000", "123456789012345680000"},
      {R"("\ud83d\ude00 \u4e2d")", "😀 中", R"("😀 中")"},
      {"new Date(Date.UTC(2024, 4, 1, 0, 30, 0, 500))", "2024-05-01 08:30:00.500+08:00",
       R"("2024-05-01T08:30:00.5+08:00")"},
      {"new Date(Date.UTC(2024, 4, 1))", "2024-05-01 08:00:00.000+08:00",
       R"("2024-05-01T08:00:00+08:00")"},
      {"new Date(NaN)", "Invalid Date", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    auto result = Eval(engine_, c.expression, argument_);
    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_EQ(result->text, c.text);
    // The fallback text turns a value that cannot be written as JSON into an ordinary mismatch for
    // this case, so the remaining cases still run.
    EXPECT_EQ(json::Marshal(result->exported).value_or("<unwritable>"), c.exported);
  }
}

// These values are read with AsDouble, since JSON has no notation for NaN or the infinities.
TEST_F(ScriptEngineTest, ExportsNumbersJsonCannotHold) {
  auto nan = Eval(engine_, "0 / 0");
  ASSERT_TRUE(nan.has_value());
  EXPECT_EQ(nan->text, "NaN");
  // NaN compares unequal to itself, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(nan->exported.AsDouble()));

  auto inf = Eval(engine_, "-1 / 0");
  ASSERT_TRUE(inf.has_value());
  EXPECT_EQ(inf->text, "-Infinity");
  EXPECT_EQ(inf->exported.AsDouble(), -INFINITY);

  // Integral numbers beyond 2^53 stay the interpreter's doubles.
  auto large = Eval(engine_, "Math.pow(2, 60)");
  ASSERT_TRUE(large.has_value());
  // 2^60 is 1152921504606846976. The text has only the digits needed to identify the double,
  // padded with zeros, while the exported double is exact.
  EXPECT_EQ(large->text, "1152921504606847000");
  EXPECT_EQ(large->exported.type(), json::Type::kDouble);
  EXPECT_EQ(large->exported.AsDouble(), 0x1p60);

  auto negative_zero = Eval(engine_, "-0");
  ASSERT_TRUE(negative_zero.has_value());
  EXPECT_EQ(negative_zero->text, "0");
  // -0 equals 0 in a comparison and its text is "0", so only the sign bit shows that the sign
  // survived the export.
  EXPECT_TRUE(std::signbit(negative_zero->exported.AsDouble()));
}

// An integer that the script merely passes on is exported with its original digits and integer
// type, although the script itself sees a rounded double. The text is made from that double:
// 9223372036854775807 rounds to 2^63 and prints as 9223372036854776000.
TEST_F(ScriptEngineTest, ValuesFromTheArgumentComeBackExact) {
  auto whole = Eval(engine_, R"(c["big"])", argument_);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->exported.type(), json::Type::kInt);
  EXPECT_EQ(whole->exported.AsInt(), INT64_MAX);
  EXPECT_EQ(whole->text, "9223372036854776000");  // the interpreter's double, as text

  // The exactness must also hold when the script puts the values into an object and array of its
  // own.
  auto nested = Eval(engine_, R"({m: [c.big, c.ubig], o: c.o})", argument_);
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(
      json::Marshal(nested->exported).value(),
      R"({"m":[9223372036854775807,18446744073709551615],"o":{"ok":true,"x":[1,2.5,{"y":null}]}})");

  // A member named __proto__ stays a member, as JSON.parse would have it.
  auto proto = Eval(engine_, R"(Object.keys(c).join())", Json(R"({"__proto__": 1, "k": 2})"));
  ASSERT_TRUE(proto.has_value());
  EXPECT_EQ(proto->text, "__proto__,k");
}

// The prefix tells the phase that failed. A syntax error or a throw at top level happens while the
// script loads; a script that loads but leaves no function named handler gets a message without
// detail; the third prefix covers the call. Reading the result belongs to the call too, so a
// getter that throws during export and a circular result are reported with the call's prefix.
TEST_F(ScriptEngineTest, ReportsEachFailureWithItsText) {
  struct Case {
    const char* script;
    const char* error;
  };
  const Case cases[] = {
      {"function handler(c) { return c.a.x.y }",
       "脚本函数执行错误,TypeError: cannot read property 'y' of undefined"},
      {"function handler(c) { throw 'plain' }", "脚本函数执行错误,plain"},
      {"function handler(c) { return {get x() { throw new Error('in getter') }} }",
       "脚本函数执行错误,Error: in getter"},
      {"function handler(c) { var o = {}; o.o = o; return o }",
       "脚本函数执行错误,TypeError: script result is circular"},
      {"function handler(c) { return if (c.a) 1 }",
       "脚本执行错误,SyntaxError: parse error (line 1)"},
      {"throw new RangeError('at load')", "脚本执行错误,RangeError: at load"},
      {"var handler = 5", "脚本函数获取错误"},
      {"function other(c) { return 1 }", "脚本函数获取错误"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto result = engine_.DoScript(c.script, argument_);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), c.error);
  }
  // An error whose text cannot be made still gives a failure, and the next script works.
  auto odd = engine_.DoScript("function handler(c) { throw {toString: function () { throw 1 }} }",
                              argument_);
  // The thrown object's own toString throws, so only the prefix is fixed.
  ASSERT_FALSE(odd.has_value());
  EXPECT_THAT(odd.error().text(), StartsWith("脚本函数执行错误,"));
  EXPECT_EQ(Eval(engine_, "c.a", argument_).value().text, "2");
}

TEST_F(ScriptEngineTest, RunsLodashMomentAndTheClock) {
  auto max = Eval(engine_, R"(_.max([c["a"], c["b"]]))", argument_);
  ASSERT_TRUE(max.has_value());
  // Lodash picks the 7 out of [2, 7], and the result equals an integer JSON value.
  EXPECT_EQ(max->exported, json::Value(7));

  auto formatted =
      Eval(engine_, R"(moment(c["t"]).add(1, "days").format("YYYY-MM-DD HH:mm"))", argument_);
  ASSERT_TRUE(formatted.has_value());
  EXPECT_EQ(formatted->text, "2024-05-02 08:30");

  // Date.now(), new Date() and moment() read the engine's clock.
  auto now = Eval(engine_, R"(moment().format("YYYY-MM-DD HH:mm:ss") + "|" + Date.now())");
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(now->text, "2023-11-15 06:13:20|1700000000000");
}

// The first line shows the argument in a map[key:value] form with unquoted strings, the second the
// script source as passed to DoScript. The capture is ended before the first ASSERT, because an
// early return would leave standard output redirected for the tests that follow.
TEST_F(ScriptEngineTest, PrintsTheArgumentAndTheScriptOnStandardOutput) {
  ::testing::internal::CaptureStdout();
  auto result = Eval(engine_, "c.a", Json(R"({"a": 2, "b": ["x", "y"]})"));
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(out, "脚本处理的值 map[a:2 b:[x y]]\n脚本 function handler(c) { return c.a }\n");
}

// Only the first argument can be a format. There "42" prints as 42, 3.9 under %i is cut to 3, and
// %% gives one percent sign. Arguments left over are appended after a space: strings bare at top
// level but quoted inside objects, and a later "%d" stays literal. The line prefix is the engine
// clock in local time, whereas a logged Date prints in UTC.
TEST_F(ScriptEngineTest, ConsoleWritesOneDatedLinePerCallToStandardError) {
  ::testing::internal::CaptureStderr();
  auto result = engine_.DoScript(R"(
    console.log("%s=%d %i %f %j %o %%", "a", "42", 3.9, "1.5", {x: [1]}, [1]);
    console.warn("w", {a: [1, "x"], n: null}, -0, "tail");
    console.error(new Date(0), undefined);
    console.log("%s", {toString: function () { return "custom" }}, "extra %d");
    function handler(c) { return 1 })",
                                 argument_);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(err,
            "2023/11/15 06:13:20 a=42 3 1.5 {\"x\":[1]} [ 1, [length]: 1 ] %\n"
            "2023/11/15 06:13:20 w { a: [ 1, 'x' ], n: null } -0 tail\n"
            "2023/11/15 06:13:20 1970-01-01T00:00:00.000Z undefined\n"
            "2023/11/15 06:13:20 custom extra %d\n");
}

// Console output and the printed argument come from outside: each stays one line of
// bounded length, and one evaluation's console output is bounded in all.
TEST_F(ScriptEngineTest, ConsoleAndDebugLinesStayOneLineEachAndBounded) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // The three console cases aim at different limits: line breaks inside a message, one overlong
  // message, and total volume. Each loop line takes 40 bytes (20 of prefix, 19 of text, a
  // newline), so 60,000 of them ask for 2.4 million bytes, well beyond 1 MiB.
  auto result =
      engine_.DoScript(R"(
    console.log("a\n2023/11/15 06:13:20 forged\r");
    console.log(new Array(20000).join("é"));
    for (var i = 0; i < 60000; i++) console.log("0123456789abcdefghi");
    function handler(c) { return 1 })",
                       Json(R"({"s": "x\ny", "long": ")" + std::string(100'000, 'v') + R"("})"));
  std::string err = ::testing::internal::GetCapturedStderr();
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(result.has_value()) << result.error().text();

  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = err.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(err.substr(start, end - start));
  }
  ASSERT_GT(lines.size(), 3u);
  // The raw string expects a backslash followed by a letter: line feed and carriage return are
  // escaped, so the script cannot start a line that looks like a dated entry.
  EXPECT_EQ(lines[0], R"(2023/11/15 06:13:20 a\n2023/11/15 06:13:20 forged\r)");
  std::string e_acute = "é";
  std::string cut;
  for (int i = 0; i < 8192; ++i) cut += e_acute;
  // Joining 20,000 empty slots gives 19,999 separators of two bytes, 39,998 bytes. The cut keeps
  // 8,192 of them, 16,384 bytes, which leaves 23,614.
  EXPECT_EQ(lines[1], "2023/11/15 06:13:20 " + cut + " ... (23614 more bytes)");
  EXPECT_EQ(lines.back(),
            "2023/11/15 06:13:20 console output of this script beyond 1 MiB is dropped");
  // The notice must be the last line, so nothing is written after the limit, and 64 KiB on top of
  // the 1 MiB is the tolerance for the total.
  EXPECT_LT(err.size(), (size_t{1} << 20) + 64 * 1024);
  EXPECT_EQ(err.back(), '\n');

  // Two debug lines, the argument cut after 64 KiB.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
  EXPECT_THAT(out, StartsWith("脚本处理的值 map[long:vvv"));
  // Of roughly 100,000 bytes, 65,536 are kept, so the count of the rest is about 34,500 and starts
  // with 3.
  EXPECT_THAT(out, HasSubstr("v ... (3"));
  EXPECT_LT(out.size(), 70'000u);
}

// The first script damages the library objects, the built-in prototypes and the global scope, and
// the second looks at each of those places.
TEST_F(ScriptEngineTest, NoEvaluationSeesStateLeftByAnother) {
  auto polluter = engine_.DoScript(R"(
    _.max = function () { return "replaced" };
    moment.defineLocale("xx-leak", {months: "a_b_c_d_e_f_g_h_i_j_k_l".split("_")});
    Object.prototype.polluted = "yes";
    Array.prototype.join = function () { return "broken" };
    leaked = "global";
    function handler(c) { return _.max([1, 3]) + moment.locale() })",
                                   argument_);
  ASSERT_TRUE(polluter.has_value()) << polluter.error().text();
  // Shows that the changes did take effect within their own evaluation; without this the checks
  // below could pass for the wrong reason. Defining a locale also makes it moment's current one.
  EXPECT_EQ(polluter->text, "replacedxx-leak");

  auto clean = Eval(engine_,
                    R"([_.max([1, 3]), moment.locale(), moment.locales().indexOf("xx-leak"),
                        ({}).polluted === undefined, typeof leaked, [1, 2].join("-")])",
                    argument_);
  ASSERT_TRUE(clean.has_value()) << clean.error().text();
  EXPECT_EQ(json::Marshal(clean->exported).value(), R"([3,"en",-1,true,"undefined","1-2"])");

  // The random generator is not part of the restored state.
  auto first = Eval(engine_, "Math.random()");
  auto second = Eval(engine_, "Math.random()");
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_NE(first->text, second->text);
}

TEST_F(ScriptEngineTest, RefusesAnArgumentNestedTooDeeply) {
  json::Value deep = json::Array{};
  // The loop wraps the initial array 1,001 times, giving 1,002 nested arrays, and the object
  // passed below adds a level. That is beyond the limit of 1,000 named in the error.
  for (int i = 0; i < 1'001; ++i) {
    json::Array outer;
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  auto result = Eval(engine_, "1", json::Object{{"d", std::move(deep)}});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(),
            "脚本函数执行错误,RangeError: script argument nested more than 1000 deep");
  EXPECT_EQ(Eval(engine_, "c.a", argument_).value().text, "2");
}

// Runs 4 x 40 evaluations on one engine without any locking by the caller.
TEST(ScriptEngineThreads, ThreadsEvaluateAtOnceWithInterpretersOfTheirOwn) {
  ScriptEngine engine;
  constexpr int kThreads = 4;
  constexpr int kRuns = 40;
  // Sized before the threads start, so the outer vector never reallocates and each thread appends
  // only to its own inner one. The main thread reads them after the joins.
  std::vector<std::vector<std::string>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop variable changes while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRuns; ++i) {
        // Each run also leaves a global behind that the next must not see.
        auto r = engine.DoScript(
            "var seen = typeof mark; mark = 1; function handler(c) { return seen + ':' + "
            "_.sum([c.t, c.i]) }",
            json::Object{{"t", t}, {"i", i}});
        results[t].push_back(r ? r->text : r.error().text());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRuns; ++i) {
      // A surviving global would make the prefix "number". For t = 3 and i = 39 the expected text
      // is "undefined:42".
      EXPECT_EQ(results[t][i], "undefined:" + std::to_string(t + i));
    }
  }
}

}  // namespace
}  // namespace marrick::flow
