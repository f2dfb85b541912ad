/*
 * Checks how GetVariableVal turns a path into a value or an error text. The fixture starts a
 * LocalPlatform with canned replies, points a Context at its client and at a manual clock, and the
 * tests mostly pass paths through lookUp, which folds the result into one string for a table to
 * compare. Paths settled from variables_ or the clock must leave platform_->Seen() empty, while
 * record and system variable paths must appear there as a request line ending in the project id.
 * Tests change variables_, ctx_ and the canned replies freely, because gtest builds a new fixture
 * for each of them.
 */
#include "flow/variable_lookup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "clock/manual_clock.h"
#include "local_platform.h"

namespace marrick::flow {
namespace {

// "#$time" is formatted in the local time zone; the tests fix it to UTC+8 (a POSIX zone,
// so no zone database is needed).
class LocalZone : public ::testing::Environment {
 public:
  // A POSIX zone gives the offset west of Greenwich, so the minus sign in "CST-8" means eight
  // hours ahead of UTC.
  void SetUp() override {
    setenv("TZ", "CST-8", 1);
    // The C library may go on using the old zone until tzset reads TZ again.
    tzset();
  }
};
// Registered during static initialisation, so gtest knows of it before RUN_ALL_TESTS and sets the
// zone once, ahead of the first test. gtest owns the object and deletes it; kZone must not be
// freed.
const auto* const kZone = ::testing::AddGlobalTestEnvironment(new LocalZone);

class VariableLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // "p1" and "17" are the project ids that the tests below send.
    auto platform = testing::LocalPlatform::Start({"p1", "17"});
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with an empty
    // platform_.
    ASSERT_TRUE(platform) << platform.error().text();
    platform_ = std::move(*platform);
    // 2023-11-14 22:13:20 UTC is already the 15th in the test zone.
    clock_.Set(Clock::time_point(std::chrono::seconds(1'700'000'000)));
    // ctx_ keeps addresses of the platform's client and of clock_; both members are declared
    // before ctx_ and so are destroyed after it.
    ctx_.api = &platform_->client();
    ctx_.clock = &clock_;
    // "nul" is present with a null value, so the tests can tell an existing null from a field the
    // record lacks, such as "nope".
    platform_->Respond("/core/node/_id/A7", 200,
                       R"({"_id": "A7", "name": "pump", "a": {"b": [4, 5]}, "nul": null})");
    platform_->Respond("/core/user/U1", 200, R"({"name": "li"})");
    platform_->Respond("/core/model/M1", 200, R"({"name": "motor"})");
    platform_->Respond("/core/department/D1", 200, R"({"name": "ops"})");
    // Registered without a query string, yet it also answers the request that carries one, as the
    // SystemVariables test shows.
    platform_->Respond("/core/systemVariable", 200,
                       R"([{"uid": "speed", "type": "number", "value": 42}])");
  }

  // Looks `path` up; "error: <text>" on failure, else "<exists>|<text>".
  std::string lookUp(std::string_view path) {
    auto r = GetVariableVal(ctx_, path, variables_);
    if (!r) return "error: " + r.error().text();
    // Text() is empty for an existing null as well as for a value that is not there, so only the
    // leading flag separates "1|" from "0|".
    return (r->Exists() ? "1|" : "0|") + r->Text();
  }

  std::unique_ptr<testing::LocalPlatform> platform_;
  marrick::testing::ManualClock clock_;
  Context ctx_;
  // A reference needs both "id" and "_tableName" before a record can be fetched. "#$noid" and
  // "#$notable" each lack one of them, "#$other" names a table that has no look-up, and "a#$b"
  // carries the marker in the middle of its name.
  json::Value variables_ = json::Parse(R"({
    "#project": "p1",
    "a": 5,
    "nul": null,
    "#$n": {"id": "A7", "_tableName": "node"},
    "#$u": {"id": "U1", "_tableName": "user"},
    "#$m": {"id": "M1", "_tableName": "model"},
    "#$d": {"id": "D1", "_tableName": "department"},
    "#$other": {"id": "X1", "_tableName": "alarm"},
    "#$noid": {"_tableName": "node"},
    "#$notable": {"id": "A7"},
    "#$num": {"id": 12, "_tableName": "user"},
    "x": {"#$n": {"id": "A7", "_tableName": "node"}},
    "a#$b": {"id": "U1", "_tableName": "user"},
    "#$shadow": {"name": "from variables"}
  })")
                               .value();
};

// The error texts also fix the order of the checks: "#$missing" has neither id nor table name and
// is reported for its id, so the id is checked first. A bare path with the marker, such as "#$x",
// gets the format error instead.
TEST_F(VariableLookupTest, ProcessVariablesAndLocalLookUps) {
  struct Case {
    std::string_view path;
    std::string_view want;
  } cases[] = {
      {"a", "1|5"},
      {"nul", "1|"},  // null exists: no error
      {"#$n", R"(1|{"_tableName":"node","id":"A7"})"},
      {"#$n.id", "1|A7"},
      {"#$n.uid", "1|A7"},  // an asset node's uid is its id
      {"x.#$n.uid", "1|A7"},
      {"#$shadow.name", "1|from variables"},
      {"missing", "error: 变量值[missing]不存在或格式不正确"},
      {"a.b", "error: 变量值[a.b]不存在或格式不正确"},
      {"#$x", "error: 变量[#$x]配置格式不正确"},
      {"y.#$x", "error: 变量[y.#$x]配置格式不正确"},
      {"c#$d", "error: 变量[c#$d]配置格式不正确"},
      {"#$other.name", "error: 项目[p1]变量[#$other.name]变量不存在"},  // unknown table
      {"#$noid.name", "error: 项目[p1]变量[#$noid.name]ID变量为空"},
      {"#$notable.name", "error: 项目[p1]变量[#$notable.name]表名变量为空"},
      {"#$missing.name", "error: 项目[p1]变量[#$missing.name]ID变量为空"},
  };
  for (const Case& c : cases) EXPECT_EQ(lookUp(c.path), c.want) << c.path;
  // Holds for the failing rows too: a missing id or an unknown table is reported before a request
  // is sent.
  EXPECT_TRUE(platform_->Seen().empty());
}

// The clock stands at 22:13:20 UTC on the 14th, and eight hours more give 06:13:20 on the 15th.
// After the comma only "date" shortens the text; an unknown word gives the full form and a further
// part is ignored. "#$timestamp" gets the time error, so a path is taken for the time by its
// beginning.
TEST_F(VariableLookupTest, CurrentTime) {
  struct Case {
    std::string_view path;
    std::string_view want;
  } cases[] = {
      {"#$time", "1|2023-11-15 06:13:20"},
      {"#$time,date", "1|2023-11-15"},
      {"#$time,xyz", "1|2023-11-15 06:13:20"},
      {"#$time,date,x", "1|2023-11-15"},
      {"#$time,a.b", "0|"},  // the "." makes the path miss its own holder: no error
      {"#$time.date", "error: 系统时间变量格式不正确"},
      {"#$timestamp", "error: 系统时间变量格式不正确"},
  };
  for (const Case& c : cases) EXPECT_EQ(lookUp(c.path), c.want) << c.path;

  // Eighteen hours on, it is 16:13:20 on the 15th in UTC but already past midnight in the test
  // zone, so a date taken from UTC would fail here.
  clock_.Advance(std::chrono::hours(18));
  EXPECT_EQ(lookUp("#$time"), "1|2023-11-16 00:13:20");
  // A process variable of that name wins, and the project is not needed.
  variables_ = json::Parse(R"({"#$time": "frozen"})").value();
  EXPECT_EQ(lookUp("#$time"), "1|frozen");
  EXPECT_TRUE(platform_->Seen().empty());
}

// What follows the reference walks into the fetched record: "#$n.a.b.1" goes through "a" and "b"
// to index 1 of [4, 5] and gives 5.
TEST_F(VariableLookupTest, RecordFieldsAreFetchedOncePerLookUpForTheProject) {
  struct Case {
    std::string_view path;
    std::string_view want;
    std::string_view request;
  } cases[] = {
      {"#$n.name", "1|pump", "/core/node/_id/A7 p1"},
      {"#$n.a.b.1", "1|5", "/core/node/_id/A7 p1"},
      {"#$n.a", R"(1|{"b":[4,5]})", "/core/node/_id/A7 p1"},
      {"#$n.nul", "1|", "/core/node/_id/A7 p1"},
      {"#$n.nope", "error: 项目[p1]变量[#$n.nope]变量不存在", "/core/node/_id/A7 p1"},
      {"x.#$n.name", "1|pump", "/core/node/_id/A7 p1"},
      {"#$u.name", "1|li", "/core/user/U1 p1"},
      {"#$m.name", "1|motor", "/core/model/M1 p1"},
      {"#$d.name", "1|ops", "/core/department/D1 p1"},
      {"a#$b.name", "1|li", "/core/user/U1 p1"},  // "#$" inside the first component
      // A number id is sent as its digits; the server knows no such user.
      {"#$num.name", "error: 项目[p1]变量[#$num.name]查询用户错误,no canned response",
       "/core/user/12 p1"},
  };
  for (const Case& c : cases) {
    // Seen() grows over the whole loop, so each row compares with the count before it. The "#$n"
    // rows ask for the same record again and again and must each add one request, which shows that
    // nothing is kept between look-ups.
    size_t before = platform_->Seen().size();
    EXPECT_EQ(lookUp(c.path), c.want) << c.path;
    std::vector<std::string> seen = platform_->Seen();
    // Stops the test on a mismatch, since back() on an empty list would be undefined.
    ASSERT_EQ(seen.size(), before + 1) << c.path;
    EXPECT_EQ(seen.back(), c.request) << c.path;
  }
  EXPECT_EQ(platform_->server().Last().Header("Authorization"), "Bearer t");
}

TEST_F(VariableLookupTest, FetchFailuresNameTheTable) {
  for (const char* path :
       {"/core/node/_id/A7", "/core/user/U1", "/core/model/M1", "/core/department/D1"}) {
    // Replaces the reply set in SetUp. The blank and the newline around the body must be gone from
    // the error, which ends in plain "boom".
    platform_->Respond(path, 500, " boom\n");
  }
  EXPECT_EQ(lookUp("#$n.name"), "error: 项目[p1]变量[#$n.name]查询资产错误,boom");
  EXPECT_EQ(lookUp("#$u.name"), "error: 项目[p1]变量[#$u.name]查询用户错误,boom");
  EXPECT_EQ(lookUp("#$m.name"), "error: 项目[p1]变量[#$m.name]查询模型错误,boom");
  EXPECT_EQ(lookUp("#$d.name"), "error: 项目[p1]变量[#$d.name]查询部门错误,boom");
}

TEST_F(VariableLookupTest, SystemVariables) {
  // The second component becomes the uid in the query's filter, and the result is the "value" of
  // the entry that comes back.
  EXPECT_EQ(lookUp("#$systemVariable.speed.extra"), "1|42");  // "extra" is ignored
  EXPECT_EQ(
      platform_->Seen(),
      std::vector<std::string>{
          R"(/core/systemVariable?query={"filter":{"uid":"speed"},"project":{"type":1,"uid":1,"value":1}} p1)"});

  // Without a second component there is no uid to ask for, so the path itself is refused.
  EXPECT_EQ(lookUp("#$systemVariable"), "error: 变量[#$systemVariable]配置格式不正确");

  platform_->Respond("/core/systemVariable", 200, R"([{"uid": "speed"}])");
  // Called directly because lookUp prints "1|" for a null and for an empty text alike;
  // WholeValue() tells them apart.
  auto r = GetVariableVal(ctx_, "#$systemVariable.speed", variables_);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->Exists());  // no value: an existing null
  EXPECT_TRUE(r->WholeValue().IsNull());

  platform_->Respond("/core/systemVariable", 200, "[]");
  // An empty list means that the query worked and found nothing, so its text differs from that of
  // a failed query below.
  EXPECT_EQ(lookUp("#$systemVariable.speed"), "error: 项目[p1]系统变量[speed]未找到");
  platform_->Respond("/core/systemVariable", 401, "token expired");
  EXPECT_EQ(lookUp("#$systemVariable.speed"),
            "error: 项目[p1]查询系统变量[#$systemVariable.speed]错误,token expired");
  // A reply that is not a list of system variables is a failed query.
  platform_->Respond("/core/systemVariable", 200, R"({"uid": 1})");
  // Only the beginning is compared, which leaves the JSON reader free to word the rest.
  EXPECT_TRUE(lookUp("#$systemVariable.speed")
                  .starts_with("error: 项目[p1]查询系统变量[#$systemVariable.speed]错误,json: "))
      << lookUp("#$systemVariable.speed");
}

TEST_F(VariableLookupTest, ProjectIdIsRequiredForPlatformData) {
  // An absent, an empty and a null project id are treated alike. None of these variables defines
  // "#$n", so the error also shows that the project is checked before the reference is resolved.
  for (std::string_view project : {R"({})", R"({"#project": ""})", R"({"#project": null})"}) {
    variables_ = json::Parse(project).value();
    EXPECT_EQ(lookUp("#$n.name"), "error: 项目ID变量为空") << project;
  }
  // The project id is the text of whatever "#project" holds.
  variables_ =
      json::Parse(R"({"#project": 17, "#$u": {"id": "U1", "_tableName": "user"}})").value();
  EXPECT_EQ(lookUp("#$u.name"), "1|li");
  EXPECT_EQ(platform_->Seen().back(), "/core/user/U1 17");
}

TEST_F(VariableLookupTest, WithoutApiClientPlatformLookUpsFail) {
  ctx_.api = nullptr;
  EXPECT_EQ(lookUp("#$n.name"),
            "error: 项目[p1]变量[#$n.name]查询资产错误,platform API client not configured");
  // The uid comes from the reference's own "id", so it needs no client.
  EXPECT_EQ(lookUp("#$n.uid"), "1|A7");
}

}  // namespace
}  // namespace marrick::flow
