// Runs the same expressions, with the same argument and library files, in Node.js and in
// the engine, and compares the text and the exported value of each result.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "flow/script/script_engine.h"
#include "script_test_support.h"

namespace marrick::flow {
namespace {

using ::marrick::flow::testing::Eval;
using ::marrick::flow::testing::Json;
using ::marrick::flow::testing::ScopedTimeZone;
namespace fs = std::filesystem;

// One expression, used on both sides as the return value of handler(c).
struct Case {
  const char* expression;
  // Whether the exported values are compared too. Not for NaN and the infinities (JSON
  // has no form for them) nor for integers of the argument beyond 2^53, which the engine
  // gives back exact where Node can only hold the nearest double.
  bool compare_exported = true;
};

const Case kCases[] = {
    // Moment.js, in the local zone.
    {R"(moment(c.t).format("YYYY-MM-DD HH:mm:ss dddd"))"},
    {R"(moment(c.t).add(c.n, "days").format())"},
    {R"(moment(c.t).subtract(2, "months").endOf("month").format("LLLL"))"},
    {R"(moment(c.t).startOf("isoWeek").format("YYYY-MM-DD"))"},
    {R"(moment(c.t).diff(moment("2024-01-01"), "days"))"},
    {R"(moment(c.t).isoWeek())"},
    {R"(moment(c.t).valueOf())"},
    {R"(moment(c.t).unix())"},
    {R"(moment.utc(c.t).format())"},
    {R"(moment(c.t).utcOffset(540).format("HH:mm Z"))"},
    {R"(moment(c.t).toString())"},
    {R"(moment(c.t).toISOString())"},
    {R"(moment(c.t).isBefore(moment(c.t).add(1, "ms")))"},
    {R"(moment(c.dst).add(1, "hours").format())"},
    {R"(moment(c.dst).add(1, "days").format())"},
    {R"(moment("2024-11-03T01:30:00").format("Z"))"},
    {R"(moment(c.t, "YYYY-MM-DDTHH:mm:ss").daysInMonth())"},
    {R"(moment.duration(c.n, "hours").humanize())"},
    {R"(moment(c.t).format("x X Do Qo wo"))"},
    {R"(moment("2024/05/01 08:30").format())"},
    // lodash.
    {"_.sum(c.arr)"},
    {"_.chunk(c.arr, 3)"},
    {R"(_.groupBy(c.words, "length"))"},
    {R"(_.sortBy(c.people, ["age", "name"]))"},
    {R"(_.orderBy(c.people, ["age"], ["desc"]))"},
    {"_.uniq(c.arr.concat(c.arr))"},
    {R"(_.camelCase("Foo Bar-baz"))"},
    {R"(_.kebabCase("helloWorld"))"},
    {R"(_.padStart(String(c.n), 4, "0"))"},
    {R"(_.template("hi <%= name %>!")({name: c.words[0]}))"},
    {R"(_.get(c, "o.x[1]"))"},
    {"_.merge({a: {b: 1}}, {a: {c: 2}})"},
    {"_.range(0, 10, 3)"},
    {R"(_.zipObject(["a", "b"], c.arr))"},
    {"_.round(2.675, 2)"},
    {"_.mean(c.arr)"},
    {"_.isEqual({a: [1]}, {a: [1]})"},
    {"_.shuffle(c.arr).length"},
    // Numbers to text.
    {"1e21"},
    {"1e21 + 1"},
    {"1e-7"},
    {"1e-6"},
    {"0.1 + 0.2"},
    {"-0"},
    {"[-0, 1, -1.5]"},
    {"123456789012345680000"},
    {"Math.pow(2, 53) + 1"},
    {"c.big", false},
    {"c.big + 1", false},
    {"1 / 3"},
    {"100 / 3"},
    {"5e-324"},
    {"1.7976931348623157e308"},
    {"(0.000001234).toFixed(8)"},
    {"(1234.5678).toPrecision(6)"},
    {"(-1.5e-9).toExponential(3)"},
    {"(255).toString(16) + (25).toString(36) + (0.5).toString(2)"},
    {R"(Number("0x1f"))"},
    {R"(parseFloat("1e1000"))", false},
    {"0 / 0", false},
    // Other texts.
    {"[1, [2, [3, null]], undefined].toString()"},
    {"String({}) + c.s.toUpperCase()"},
    {R"(encodeURIComponent("a b&c/中"))"},
    {R"(decodeURIComponent("%E4%B8%AD"))"},
    {R"(JSON.stringify({b: 1, a: [1, "x"]}))"},
    {"c.arr.map(function (x) { return x * x })"},
    {R"("a-b-c".split("-").reverse().join("+"))"},
};

// "dst" lies half an hour before New York's clocks jump from 02:00 to 03:00, while in Shanghai it
// is an ordinary time. Two people share the age 30 and stand out of name order, which exposes
// tie-breaking: sorting by age and name gives c, a, b, while ordering by descending age alone
// keeps b before a. "big" is 2^53 + 1.
constexpr const char* kArgument = R"({
  "t": "2024-05-01T08:30:00", "dst": "2024-03-10T01:30:00", "n": 3, "arr": [3, 1, 2, 5],
  "words": ["one", "three", "two"], "s": "xyz", "o": {"x": [10, 20]},
  "people": [{"name": "b", "age": 30}, {"name": "a", "age": 30}, {"name": "c", "age": 25}],
  "big": 9007199254740993
})";

// Evaluates every expression as the handler's return value, with moment and _ as globals;
// prints one JSON line per expression: {text, exported} or {error}.
constexpr const char* kNodeRunner = R"(
const fs = require('fs');
const [, , modules, casesFile] = process.argv;
global.moment = require(modules + '/moment/moment.js');
global._ = require(modules + '/lodash/lodash.min.js');
const {c, expressions} = JSON.parse(fs.readFileSync(casesFile, 'utf8'));
for (const e of expressions) {
  let out;
  try {
    const handler = (0, eval)('(function handler(c) { return ' + e + ' })');
    const v = handler(JSON.parse(JSON.stringify(c)));
    out = {text: String(v), exported: JSON.stringify(v)};
  } catch (err) {
    out = {error: String(err)};
  }
  console.log(JSON.stringify(out));
}
)";

// Runs the command through the shell and collects its standard output up to end of file. The exit
// status is dropped, and a pipe that cannot be opened also gives an empty string, so callers judge
// success by the text alone.
std::string Output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buffer;
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  pclose(pipe);
  return out;
}

// The parameter is the name of a time zone. Each run has its own temporary directory for the files
// handed to Node.
class NodeDifferentialTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // "command -v" prints where node was found and nothing when it is absent. Skipping here leaves
    // SetUp at once and keeps the test body from running.
    if (Output("command -v node").empty()) {
      GTEST_SKIP() << "node is not on PATH: the differential check against Node.js is skipped";
    }
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/marrick-node-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // TearDown also runs after a skip or a failed mkdtemp, when dir_ is still empty and there is
    // nothing to remove.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  fs::path dir_;
};

// Node evaluates the whole table in one process and prints a line per expression; the engine then
// goes through the same table, reading one line for each case. The two sides are matched by
// position alone, so both must follow the order of kCases.
TEST_P(NodeDifferentialTest, ResultsMatchNode) {
  const char* zone = GetParam();
  json::Array expressions;
  for (const Case& c : kCases) expressions.emplace_back(c.expression);
  json::Value cases = json::Object{{"c", Json(kArgument)}, {"expressions", std::move(expressions)}};
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // Node opens it.
  std::ofstream(dir_ / "cases.json") << json::Marshal(cases).value();
  std::ofstream(dir_ / "runner.js") << kNodeRunner;

  // TZ is set for the child process only. The zone and the paths stand in single quotes, so none
  // of them may contain one. Node's error output is discarded; a crash shows up as missing lines.
  std::string command = std::string("TZ='") + zone + "' node '" + (dir_ / "runner.js").string() +
                        "' '" MARRICK_SOURCE_DIR "/node_modules' '" +
                        (dir_ / "cases.json").string() + "' 2>/dev/null";
  std::istringstream lines(Output(command));

  // Gives this process the zone Node was run with. Without it, moment's local times would differ
  // between the two sides.
  ScopedTimeZone local(zone);
  ScriptEngine engine;
  json::Value argument = Json(kArgument);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.expression);
    std::string line;
    // Stops at the first missing line, since later cases would have nothing to be compared with.
    // JSON escapes line breaks inside a text, so one result never spreads over two lines.
    ASSERT_TRUE(std::getline(lines, line)) << "node gave no result";
    json::Value expected = Json(line);
    // An expression that throws in Node is a mistake in the table, not a result to reproduce.
    ASSERT_EQ(expected.Find("error"), nullptr) << line;
    auto result = Eval(engine, c.expression, argument);
    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_EQ(result->text, expected.Find("text")->AsString());
    if (c.compare_exported) {
      // The exported value is JSON text held inside the JSON line, so it is parsed a second time:
      // _.chunk(c.arr, 3) arrives as the string "[[3,1,2],[5]]". Comparing parsed values rather
      // than texts keeps differences in spelling, such as spacing, out of the check.
      EXPECT_EQ(result->exported, Json(expected.Find("exported")->AsString()))
          << json::Marshal(result->exported).value_or("<unwritable>") << " vs "
          << expected.Find("exported")->AsString();
    }
  }
}

// New York changes its offset during 2024 and Shanghai does not, so the pair covers both a moving
// and a fixed offset.
INSTANTIATE_TEST_SUITE_P(Zones, NodeDifferentialTest,
                         ::testing::Values("Asia/Shanghai", "America/New_York"),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so
                           // "Asia/Shanghai" becomes "Asia_Shanghai".
                           std::string name = info.param;
                           for (char& ch : name) {
                             if (ch == '/') ch = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace marrick::flow
