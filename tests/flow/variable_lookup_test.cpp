#include "flow/variable_lookup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "clock/manual_clock.h"
#include "fake_api_client.h"

namespace marrick::flow {
namespace {

using Call = testing::FakeApiClient::Call;

// "#$time" is formatted in the local time zone; the tests fix it to UTC+8 (a POSIX zone,
// so no zone database is needed).
class LocalZone : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("TZ", "CST-8", 1);
    tzset();
  }
};
const auto* const kZone = ::testing::AddGlobalTestEnvironment(new LocalZone);

class VariableLookupTest : public ::testing::Test {
 protected:
  VariableLookupTest() {
    // 2023-11-14 22:13:20 UTC is already the 15th in the test zone.
    clock_.Set(Clock::time_point(std::chrono::seconds(1'700'000'000)));
    ctx_.api = &api_;
    ctx_.clock = &clock_;
    api_.Answer(
        "FindNodeById", "A7",
        json::Parse(R"({"_id": "A7", "name": "pump", "a": {"b": [4, 5]}, "nul": null})").value());
    api_.Answer("FindUserById", "U1", json::Parse(R"({"name": "li"})").value());
    api_.Answer("FindModelById", "M1", json::Parse(R"({"name": "motor"})").value());
    api_.Answer("FindDepartmentById", "D1", json::Parse(R"({"name": "ops"})").value());
    api_.Answer("FindSystemVariableQuery", "",
                json::Parse(R"([{"uid": "speed", "type": "number", "value": 42}])").value());
  }

  // Looks `path` up; "error: <text>" on failure, else "<exists>|<text>".
  std::string lookUp(std::string_view path) {
    auto r = GetVariableVal(ctx_, path, variables_);
    if (!r) return "error: " + r.error().text();
    return (r->Exists() ? "1|" : "0|") + r->Text();
  }

  testing::FakeApiClient api_;
  marrick::testing::ManualClock clock_;
  Context ctx_;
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
  EXPECT_TRUE(api_.calls().empty());
}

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

  clock_.Advance(std::chrono::hours(18));
  EXPECT_EQ(lookUp("#$time"), "1|2023-11-16 00:13:20");
  // A process variable of that name wins, and the project is not needed.
  variables_ = json::Parse(R"({"#$time": "frozen"})").value();
  EXPECT_EQ(lookUp("#$time"), "1|frozen");
  EXPECT_TRUE(api_.calls().empty());
}

TEST_F(VariableLookupTest, RecordFieldsFetchOncePerLookUpForTheProject) {
  struct Case {
    std::string_view path;
    std::string_view want;
    Call call;
  } cases[] = {
      {"#$n.name", "1|pump", {"FindNodeById", "p1", "A7"}},
      {"#$n.a.b.1", "1|5", {"FindNodeById", "p1", "A7"}},
      {"#$n.a", R"(1|{"b":[4,5]})", {"FindNodeById", "p1", "A7"}},
      {"#$n.nul", "1|", {"FindNodeById", "p1", "A7"}},
      {"#$n.nope", "error: 项目[p1]变量[#$n.nope]变量不存在", {"FindNodeById", "p1", "A7"}},
      {"x.#$n.name", "1|pump", {"FindNodeById", "p1", "A7"}},
      {"#$u.name", "1|li", {"FindUserById", "p1", "U1"}},
      {"#$m.name", "1|motor", {"FindModelById", "p1", "M1"}},
      {"#$d.name", "1|ops", {"FindDepartmentById", "p1", "D1"}},
      {"a#$b.name", "1|li", {"FindUserById", "p1", "U1"}},  // "#$" inside the first component
      {"#$num.name",
       "error: 项目[p1]变量[#$num.name]查询用户错误,404 page not found",
       {"FindUserById", "p1", "12"}},  // a number id is sent as its digits
  };
  for (const Case& c : cases) {
    size_t before = api_.calls().size();
    EXPECT_EQ(lookUp(c.path), c.want) << c.path;
    std::vector<Call> calls = api_.calls();
    ASSERT_EQ(calls.size(), before + 1) << c.path;
    EXPECT_EQ(calls.back(), c.call) << c.path;
  }
}

TEST_F(VariableLookupTest, FetchFailuresNameTheTable) {
  api_.Answer("FindNodeById", "A7", Fail("boom"));
  api_.Answer("FindUserById", "U1", Fail("boom"));
  api_.Answer("FindModelById", "M1", Fail("boom"));
  api_.Answer("FindDepartmentById", "D1", Fail("boom"));
  EXPECT_EQ(lookUp("#$n.name"), "error: 项目[p1]变量[#$n.name]查询资产错误,boom");
  EXPECT_EQ(lookUp("#$u.name"), "error: 项目[p1]变量[#$u.name]查询用户错误,boom");
  EXPECT_EQ(lookUp("#$m.name"), "error: 项目[p1]变量[#$m.name]查询模型错误,boom");
  EXPECT_EQ(lookUp("#$d.name"), "error: 项目[p1]变量[#$d.name]查询部门错误,boom");
}

TEST_F(VariableLookupTest, SystemVariables) {
  EXPECT_EQ(lookUp("#$systemVariable.speed.extra"), "1|42");  // "extra" is ignored
  ASSERT_EQ(api_.calls().size(), 1u);
  EXPECT_EQ(api_.calls()[0],
            (Call{"FindSystemVariableQuery", "p1",
                  R"({"filter":{"uid":"speed"},"project":{"type":1,"uid":1,"value":1}})"}));

  EXPECT_EQ(lookUp("#$systemVariable"), "error: 变量[#$systemVariable]配置格式不正确");

  api_.Answer("FindSystemVariableQuery", "", json::Parse(R"([{"uid": "speed"}])").value());
  auto r = GetVariableVal(ctx_, "#$systemVariable.speed", variables_);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Exists());  // no value: an existing null
  EXPECT_TRUE(r->WholeValue().IsNull());

  api_.Answer("FindSystemVariableQuery", "", json::Parse("[]").value());
  EXPECT_EQ(lookUp("#$systemVariable.speed"), "error: 项目[p1]系统变量[speed]未找到");
  api_.Answer("FindSystemVariableQuery", "", Fail("token expired"));
  EXPECT_EQ(lookUp("#$systemVariable.speed"),
            "error: 项目[p1]查询系统变量[#$systemVariable.speed]错误,token expired");
  // A reply that is not a list of system variables is a failed query.
  api_.Answer("FindSystemVariableQuery", "", json::Parse(R"({"uid": 1})").value());
  EXPECT_TRUE(lookUp("#$systemVariable.speed")
                  .starts_with("error: 项目[p1]查询系统变量[#$systemVariable.speed]错误,json: "));
}

TEST_F(VariableLookupTest, ProjectIdIsRequiredForPlatformData) {
  for (std::string_view project : {R"({})", R"({"#project": ""})", R"({"#project": null})"}) {
    variables_ = json::Parse(project).value();
    EXPECT_EQ(lookUp("#$n.name"), "error: 项目ID变量为空") << project;
  }
  // The project id is the text of whatever "#project" holds.
  variables_ =
      json::Parse(R"({"#project": 17, "#$u": {"id": "U1", "_tableName": "user"}})").value();
  EXPECT_EQ(lookUp("#$u.name"), "1|li");
  EXPECT_EQ(api_.calls().back().project, "17");
}

TEST_F(VariableLookupTest, WithoutApiClientPlatformLookUpsFail) {
  ctx_.api = nullptr;
  EXPECT_EQ(lookUp("#$n.name"),
            "error: 项目[p1]变量[#$n.name]查询资产错误,platform API client not configured");
  EXPECT_EQ(lookUp("#$n.uid"), "1|A7");
}

}  // namespace
}  // namespace marrick::flow
