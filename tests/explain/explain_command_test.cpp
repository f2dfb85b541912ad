// `marrick explain` through the real executable: usage errors, the text and JSON outputs,
// the clock set by --at, standard input, and --no-lookups without Redis or the platform.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json/json.h"
#include "marrick_process.h"

namespace marrick::shell {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A configuration whose Redis and gateway nobody listens on.
std::string Unreachable() {
  // One free port stands for both addresses. The text ends in a newline, so a caller can append
  // further top-level settings to it, as the text output test does with MaxDelayInHour.
  const int port = testing::PickFreePort();
  return "Zeebe: {GatewayAddress: '127.0.0.1:" + std::to_string(port) +
         "', UsePlaintextConnection: true}\nRedis: {Addrs: '127.0.0.1:" + std::to_string(port) +
         "'}\n";
}

// Every case gets the same four files, and its arguments decide what goes wrong. The names
// nope.json and missing.yaml are deliberately never written. Messages are matched as substrings
// because some go on with text that depends on the machine, such as the directory searched or the
// reason the connection failed.
TEST(ExplainCommand, UsageAndInputErrorsExitTwoWithAClearMessage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"explain"}, "--conf is required"},
      {{"explain", "-c", "app.yaml", "--node", "node.json"}, "--variables is required"},
      {{"explain", "-c", "app.yaml", "--node", "node.json", "--variables", "vars.json", "--bogus"},
       "--bogus"},
      {{"explain", "-c", "app.yaml", "--node", "-", "--variables", "-"},
       "marrick explain: --node and --variables cannot both read standard input\n"},
      {{"explain", "-c", "app.yaml", "--node", "nope.json", "--variables", "vars.json"},
       "marrick explain: nope.json: No such file or directory\n"},
      {{"explain", "-c", "app.yaml", "--node", "node.json", "--variables", "broken.json"},
       "marrick explain: broken.json:2:15: invalid character '-' after object key:value pair\n"},
      {{"explain", "-c", "app.yaml", "--node", "node.json", "--variables", "vars.json", "--at",
        "tomorrow"},
       "marrick explain: --at: parsing time \"tomorrow\" as \"2006-01-02 15:04:05\": cannot "
       "parse \"tomorrow\" as \"2006\"\n"},
      {{"explain", "-c", "missing.yaml", "--node", "node.json", "--variables", "vars.json"},
       "marrick explain: Fatal error config file:  Config File \"missing\" Not Found in \"["},
      // Without --no-lookups Redis must answer, as at the service's start.
      {{"explain", "-c", "app.yaml", "--node", "node.json", "--variables", "vars.json"},
       "marrick explain: Redis客户端Ping错误: "},
  };
  for (const Case& c : cases) {
    Marrick marrick;
    marrick.Write("app.yaml", Unreachable());
    marrick.Write("node.json", R"({"delay_type": "period"})");
    marrick.Write("vars.json", R"({"#project": "p1"})");
    // The place in the expected message can be counted here: on the second line the number starts
    // at column 11, 2020 fills columns 11 to 14, and the first '-' stands at column 15, hence
    // 2:15.
    marrick.Write("broken.json", "{\"delay_type\": \"date\",\n  \"date\": 2020-01-01}");
    // Status 2 means the command could not begin to explain the node. A node that was examined but
    // whose job would fail gives 1, as the tests below expect.
    EXPECT_EQ(marrick.Run(c.args), 2) << c.message;
    EXPECT_THAT(marrick.Stderr(), HasSubstr(c.message));
    // Errors go to standard error alone, so a reader of the output never takes a message for a
    // report.
    EXPECT_EQ(marrick.Stdout(), "") << c.message;
    // Not the service's error line.
    EXPECT_THAT(marrick.Stderr(), Not(HasSubstr("level=error"))) << c.message;
  }
}

// Two processes are used so that each help text is checked against the output of its own run.
TEST(ExplainCommand, HelpListsTheCommandAndItsOptions) {
  Marrick service_help, explain_help;
  EXPECT_EQ(service_help.Run({"--help"}), 0);
  EXPECT_THAT(service_help.Stdout(), HasSubstr("explain"));
  EXPECT_EQ(explain_help.Run({"explain", "--help"}), 0);
  for (const char* option : {"--conf", "--node", "--variables", "--at", "--json", "--no-lookups"}) {
    EXPECT_THAT(explain_help.Stdout(), HasSubstr(option));
  }
}

// --no-lookups: no Redis, platform or gateway is reached; look-ups fail with a clear error.
// --at sets the clock of the whole resolution: "#$time", the scripts' clock and periods.
TEST(ExplainCommand, WithoutLookupsTheClockAtAGivenTime) {
  // All cases run at 09:00:00 on 2026-12-16, so the results are fixed: two hours on is 11:00:00
  // with 7'200'000 ms left. The third case ends an hour before the clock, and still completes,
  // with a negative remainder. In the last, the variable holds an id and a table name but no
  // minutes, so the value would have to be looked up. Its remaining_ms is not compared, since the
  // job fails.
  struct Case {
    std::string node, variables;
    int status;
    std::string outcome, error, wake_up;
    int64_t remaining_ms;
  } cases[] = {
      {R"({"delay_type": "period", "hours": 2})", R"({"#project": "p1"})", 0, "complete", "",
       "2026-12-16 11:00:00", 7'200'000},
      {R"({"delay_type": "date", "date": "{#moment(${#$time}, 'YYYY-MM-DD HH:mm:ss').add(3, 'days').format('YYYY-MM-DD HH:mm:ss')#}"})",
       R"({"#project": "p1"})", 0, "complete", "", "2026-12-19 09:00:00", 3 * 86'400'000},
      {R"({"delay_type": "date", "date": "{#moment().subtract(${h}, 'hours').format('YYYY-MM-DD HH:mm:ss')#}"})",
       R"({"#project": "p1", "h": 1})", 0, "complete", "", "2026-12-16 08:00:00", -3'600'000},
      {R"({"delay_type": "period", "minutes": "${#$n.minutes}"})",
       R"({"#project": "p1", "#$n": {"id": "A7", "_tableName": "node"}})", 1, "fail",
       "变量替换错误,替换模版[${#$n.minutes}]数据错误,项目[p1]变量[#$n.minutes]查询资产错误,"
       "platform look-ups are off (--no-lookups)",
       "", 0},
  };
  for (const Case& c : cases) {
    Marrick marrick;
    // With this same configuration and no --no-lookups the command stops at the Redis ping, so
    // getting a report at all shows that the option skips the connection.
    marrick.Write("app.yaml", Unreachable());
    marrick.Write("node.json", c.node);
    marrick.Write("vars.json", c.variables);
    EXPECT_EQ(marrick.Run({"explain", "-c", "app.yaml", "--node", "node.json", "--variables",
                           "vars.json", "--at", "2026-12-16 09:00:00", "--json", "--no-lookups"}),
              c.status)
        << c.node << "\n"
        << marrick.Stderr();
    // The whole of standard output is parsed, so a stray line before or after the report would
    // fail here.
    auto report = json::Parse(marrick.Stdout());
    ASSERT_TRUE(report) << marrick.Stdout();
    EXPECT_EQ(report->Find("outcome")->AsString(), c.outcome);
    EXPECT_EQ(report->Find("at")->AsString(), "2026-12-16 09:00:00");
    // A completed report has a wake-up and a null error; a failed one has an error and its stage,
    // and a null wake-up.
    if (c.status == 0) {
      EXPECT_TRUE(report->Find("error")->IsNull());
      EXPECT_EQ(report->Find("wake_up")->AsString(), c.wake_up);
      EXPECT_EQ(report->Find("remaining_ms")->AsInt(), c.remaining_ms);
    } else {
      EXPECT_EQ(report->Find("error")->AsString(), c.error);
      EXPECT_EQ(report->Find("stage")->AsString(), "platform_lookup");
      EXPECT_TRUE(report->Find("wake_up")->IsNull());
    }
    // The script engine's lines went to standard error, not into the JSON.
    EXPECT_THAT(marrick.Stdout(), Not(HasSubstr("脚本")));
  }
}

// A node that is not JSON is what its jobs would fail on: the job's text, and where it is.
TEST(ExplainCommand, ANodeThatIsNotJsonFailsAsItsJobsWouldAndSaysWhere) {
  Marrick marrick;
  marrick.Write("app.yaml", Unreachable());
  // The same text as the broken variables file in the usage test, where it gives status 2. As a
  // node it gives status 1 and a full report, because the jobs of such a node would meet the same
  // error.
  marrick.Write("broken.json", "{\"delay_type\": \"date\",\n  \"date\": 2020-01-01}");
  marrick.Write("vars.json", R"({"#project": "p1"})");
  EXPECT_EQ(marrick.Run({"explain", "-c", "app.yaml", "--node", "broken.json", "--variables",
                         "vars.json", "--json", "--no-lookups"}),
            1)
      << marrick.Stderr();
  auto report = json::Parse(marrick.Stdout());
  ASSERT_TRUE(report) << marrick.Stdout();
  EXPECT_EQ(report->Find("outcome")->AsString(), "fail");
  // The error is the job's own text and has no position; the file, line and column appear only in
  // the location field.
  EXPECT_EQ(report->Find("error")->AsString(),
            "转换配置信息错误,invalid character '-' after object key:value pair");
  EXPECT_EQ(report->Find("stage")->AsString(), "configuration");
  EXPECT_EQ(report->Find("location")->AsString(),
            "broken.json:2:15: invalid character '-' after object key:value pair");
}

TEST(ExplainCommand, TextForPeopleAndTheNodeFromStandardInput) {
  Marrick marrick;
  // The wait comes to 3 days and 2 hours, or 74 hours, which is below this maximum of 100.
  marrick.Write("app.yaml", Unreachable() + "MaxDelayInHour: 100\n");
  // Covers the three kinds of placeholder. The fragments are expected in the order days,
  // delay_type, hours, as in the printed configuration and not as written here. Within days the
  // inner ${n} comes first, giving 2, and then the script adds 1 to make 3. Both results appear in
  // the configuration as numbers, although the node holds them as strings.
  marrick.Write("node.json",
                R"({"delay_type": "{{kind}}", "days": "{#${n} + 1#}", "hours": "${n}"})");
  marrick.Write("vars.json", R"({"#project": "p1", "kind": "period", "n": 2})");
  // Feeds the file written above to standard input, which the "-" given to --node then reads.
  marrick.SetStdin("node.json");
  EXPECT_EQ(marrick.Run({"explain", "-c", "app.yaml", "--node", "-", "--variables", "vars.json",
                         "--at", "2026-12-16 09:00:00", "--no-lookups"}),
            0)
      << marrick.Stderr();
  // Compared as a whole, so a change to the wording, the spacing or the order of the lines must be
  // made here too. The wake-up is 2026-12-16 09:00:00 plus 3 days and 2 hours.
  EXPECT_EQ(marrick.Stdout(),
            "fragments, in the order evaluated:\n"
            "  ${}        ${n}\n"
            "             = 2\n"
            "  {##}       {#${n} + 1#}\n"
            "             = 3\n"
            "  {{}}       {{kind}}\n"
            "             = \"period\"\n"
            "  ${}        ${n}\n"
            "             = 2\n"
            "project:       p1\n"
            "configuration: {\"days\":3,\"delay_type\":\"period\",\"hours\":2}\n"
            "clock at:      2026-12-16 09:00:00\n"
            "delay kind:    period\n"
            "wake-up:       2026-12-19 11:00:00 (local time)\n"
            "remaining:     3d 2h 0m 0s\n"
            "maximum delay: 100 h, the wake-up is within it\n"
            "outcome:       complete\n");
}

}  // namespace
}  // namespace marrick::shell
