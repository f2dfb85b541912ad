// Runs the real marrick executable: command line, configuration failures, start-up line,
// signals and exit statuses.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "marrick_process.h"

namespace marrick::shell {
namespace {
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// The text format's line prefix up to the level word, for matching whole lines.
const std::string kLine = "time=\"[0-9T:+-]+Z?\" level=";
// The fields and newline that close a line. With kLine in front and kMain behind, a pattern covers
// one whole line, so patterns can be joined to match consecutive lines.
const std::string kMain = " tag=__main__ version=v3.0.7\n";
// The start-up line and its neighbour, the time zone in use.
const std::string kZoneLine =
    kLine + "info msg=\"时区：[^\"\n]+ \\([^)]+\\), now [+-][0-9]{2}:[0-9]{2} [^\"\n]*\"" + kMain;
// Two lines in one pattern, since the time zone line must follow directly. The run mode may be
// empty here, because not each configuration below sets one.
const std::string kStartLine =
    kLine + "info msg=\"服务启动，运行模式：[a-z]*，版本号：v3.0.7，进程号：[0-9]+\"" + kMain +
    kZoneLine;

TEST(MarrickBinary, HelpAndVersion) {
  struct Case {
    std::vector<std::string> args;
    std::string out_regex;
  } cases[] = {
      {{"--help"},
       "Quarnel流程延时执行服务.*-c,--conf.*"
       "配置文件\\(\\.json,\\.yaml,\\.yml,\\.toml,\\.env,\\.dotenv,\\.properties,\\.props,\\."
       "prop\\)"
       ".*explain.*check-config"},
      {{"-h"}, "--version"},
      {{"--version"}, "^v3\\.0\\.7\n$"},
      {{"-v"}, "^v3\\.0\\.7\n$"},
  };
  for (const Case& c : cases) {
    Marrick marrick;
    // Each case has at least one argument, so args[0] can label a failure.
    EXPECT_EQ(marrick.Run(c.args), 0) << c.args[0];
    EXPECT_THAT(marrick.Stdout(), ContainsRegex(c.out_regex)) << c.args[0];
    EXPECT_EQ(marrick.Stderr(), "") << c.args[0];
  }
}

// A bad command line prints the help to standard error, whereas --help prints it to standard
// output, and the exit status is still 0. The check-config subcommand differs: a missing --conf
// ends it with 2.
TEST(MarrickBinary, CommandLineErrorsAreShownLoggedAndExitZero) {
  struct Case {
    std::vector<std::string> args;
    std::string logged;
  } cases[] = {
      {{}, "--conf is required"},
      {{"-c", "x.yaml", "100%"}, "100%"},
      {{"--conf"}, "--conf"},
  };
  for (const Case& c : cases) {
    Marrick marrick;
    // There is no args[0] label in this loop because the first case passes no arguments at all.
    EXPECT_EQ(marrick.Run(c.args), 0);
    const std::string err = marrick.Stderr();
    EXPECT_THAT(err,
                HasSubstr("配置文件(.json,.yaml,.yml,.toml,.env,.dotenv,.properties,.props,.prop)"))
        << "help text shown";
    // The [^\n]* on both sides keeps the match inside one log line. The "100%" case also shows
    // that a percent sign in an argument reaches the log unchanged.
    EXPECT_THAT(err, ContainsRegex(kLine + "error msg=\"[^\n]*" + c.logged + "[^\n]*\"" + kMain));
    EXPECT_THAT(err, Not(HasSubstr("服务启动"))) << "no configuration is read";
  }
}

// These failures use a plain date prefix instead of the time= and level= fields. The cases also
// fix how a path is resolved: the file is found by its base name, while the extension in the path
// picks the parser. So app.json holding broken YAML, asked for as ./app.yaml, gives a yaml-cpp
// error, and ./app.xml gives an unsupported type rather than a missing file.
TEST(MarrickBinary, ConfigurationFailuresExitOneWithTheDatedLine) {
  const std::string date = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  struct Case {
    // An empty file name means that nothing is written. The line field is a regular expression for
    // what follows the date, so brackets and dots meant literally are escaped.
    std::string file, text, path, line;
  } cases[] = {
      {"", "", "config.yaml",
       "Fatal error config file:  Config File \"config\" Not Found in \"\\[\\]\""},
      {"", "", "./conf/app.yaml",
       "Fatal error config file:  Config File \"app\" Not Found in "
       "\"\\[/tmp/marrick-run-[^/]+/conf\\]\""},
      {"app.json", "RunMode: [", "./app.yaml",
       "Fatal error config file:  While parsing config: yaml-cpp: [^\n]*"},
      {"app.json", "{\"Log\": {\"Level\": \"high\"}}", "./app.json",
       "unable to decode into struct:  cannot parse 'Log.Level' as int32: [^\n]*"},
      {"app.json", "{}", "./app.xml", "Fatal error config file:  Unsupported Config Type \"xml\""},
  };
  for (const Case& c : cases) {
    Marrick marrick;
    if (!c.file.empty()) marrick.Write(c.file, c.text);
    EXPECT_EQ(marrick.Run({"-c", c.path}), 1) << c.path;
    // MatchesRegex has to match the whole text, so a second line on standard error would fail the
    // case.
    EXPECT_THAT(marrick.Stderr(), MatchesRegex(date + c.line + "\n")) << c.path;
    EXPECT_EQ(marrick.Stdout(), "");
  }
}

TEST(MarrickBinary, RunsUntilAStopSignalAndIgnoresHangup) {
  Marrick marrick;
  // YAML in a .json file, read as YAML because the path says so.
  marrick.Write("conf/app.json",
                "RunMode: debug\n"
                "PrintConfig: true\n"
                "Log: {Level: 4}\n" +
                    Backends::Get().Yaml());
  // The environment overrides the file: RUNMODE=release must win over "RunMode: debug". Merging
  // the two outputs lets the test check the order of the printed configuration and the log lines.
  marrick.Start({"-c", "./conf/app.yaml"}, {"RUNMODE=release", "API.HOST=ignored"},
                /*merge_output=*/true);
  ASSERT_TRUE(marrick.WaitForStderr("服务启动"));
  marrick.Signal(SIGHUP);
  // Waiting for this line before sending SIGTERM fixes the order of the two signals; if both were
  // pending at once, either could be handled first.
  ASSERT_TRUE(marrick.WaitForStderr("接收到信号[hangup]"));
  EXPECT_TRUE(marrick.Running());
  marrick.Signal(SIGTERM);
  EXPECT_EQ(marrick.Wait(), 0);

  // The printed configuration comes first, then the lines in order.
  const std::string out = marrick.Stdout();
  // The .* has to run across the newlines of the remaining configuration. After the closing brace
  // nothing is skipped, so an extra log line anywhere would break the match.
  EXPECT_THAT(
      out, MatchesRegex("\\{\n \"RunMode\": \"release\",\n \"PrintConfig\": true,\n"
                        " \"FlowTypeName\": \"delay\",\n.*\n}\n" +
                        kLine +
                        "info msg=\"服务启动，运行模式：release，版本号：v3.0.7，进程号：[0-9]+\"" +
                        kMain + kZoneLine + kLine + "info msg=\"接收到信号\\[hangup\\]\"" + kMain +
                        kLine + "info msg=\"接收到信号\\[terminated\\]\"" + kMain + kLine +
                        "info msg=\"服务退出\"" + kMain));
  EXPECT_THAT(out, HasSubstr("\"Password\": \"******\""));
  // Host is printed empty although API.HOST=ignored was in the environment.
  EXPECT_THAT(out, HasSubstr("\"Host\": \"\""));
  EXPECT_THAT(out, Not(HasSubstr("pa<ss>")));
}

TEST(MarrickBinary, StartupLineGoesToStandardErrorAndTheRestFollowsTheLogSection) {
  Marrick marrick;
  marrick.Write("app.toml", Backends::Get().Toml() +
                                "[Log]\nLevel = 4\nFormat = \"json\"\nOutput = \"file\"\n"
                                "OutputFile = \"logs/app.log\"\nRotationTime = 60\n");
  marrick.Start({"-c", "./app.toml"});
  ASSERT_TRUE(marrick.WaitForStderr("服务启动"));
  marrick.Signal(SIGQUIT);
  EXPECT_EQ(marrick.Wait(), 0);

  // The whole of standard error is the two start-up lines, so the signal and exit messages must
  // have gone elsewhere.
  EXPECT_THAT(marrick.Stderr(), MatchesRegex(kStartLine));
  const std::string link = marrick.dir() + "/logs/app.log";
  ASSERT_TRUE(fs::is_symlink(link));
  // The configured path is a link to the real log file, and its target is a bare name, relative to
  // the logs directory. The name carries twelve digits, of which the last two must be 00: one
  // ending in 0900 matches, one ending in 0930 does not.
  EXPECT_THAT(fs::read_symlink(link).string(), MatchesRegex("app\\.log\\.[0-9]{10}00"));
  // The JSON fields are expected in alphabetical order: level, msg, tag, time, version.
  const std::string json_tail =
      ",\"tag\":\"__main__\",\"time\":\"[^\"]+\",\"version\":\"v3.0.7\"\\}\n";
  EXPECT_THAT(ReadFile(link),
              MatchesRegex("\\{\"level\":\"info\",\"msg\":\"接收到信号\\[quit\\]\"" + json_tail +
                           "\\{\"level\":\"info\",\"msg\":\"服务退出\"" + json_tail));
}

TEST(MarrickBinary, StopSignalDuringStartupIsActedOnAfterIt) {
  Marrick marrick;
  // Made before the pipe is open, so that the servers started for it do not inherit its end.
  const std::string text = "RunMode: test\nLog: {Level: 4}\n" + Backends::Get().Yaml();
  // A named pipe as the configuration file holds start-up in the read until the test writes.
  const std::string pipe = marrick.dir() + "/app.yaml";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
  marrick.Start({"-c", "./app.yaml"}, {}, /*merge_output=*/true);

  int fd = -1;
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  // The open does not block and the loop has a deadline, so a process that exits before reading
  // its configuration fails the test instead of hanging it.
  while (fd < 0 && std::chrono::steady_clock::now() < deadline) {
    fd = open(pipe.c_str(), O_WRONLY | O_NONBLOCK);  // fails until the reader has it open
    if (fd < 0) std::this_thread::sleep_for(kPollInterval);
  }
  ASSERT_GE(fd, 0) << "marrick never opened its configuration";
  // The process has the pipe open but no text yet, so both signals are sent before it can know its
  // configuration.
  marrick.Signal(SIGTERM);
  marrick.Signal(SIGHUP);
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  // Closing the only writing end gives the reader its end of file; until then it would wait for
  // more text.
  close(fd);

  EXPECT_EQ(marrick.Wait(), 0);
  // The first .* leaves room for other lines, such as one for the hangup, before the terminated
  // line. Between that line and the exit line nothing is allowed.
  EXPECT_THAT(marrick.Stdout(), ContainsRegex("^" + kStartLine + ".*" + kLine +
                                              "info msg=\"接收到信号\\[terminated\\]\"" + kMain +
                                              kLine + "info msg=\"服务退出\"" + kMain + "$"));
}

TEST(MarrickBinary, UnwritableLogDirectoryDoesNotStopTheService) {
  Marrick marrick;
  // A regular file named plain makes it impossible to create plain/logs, which gives the "Not a
  // directory" error expected below.
  marrick.Write("plain", "a file where the log directory should be\n");
  marrick.Write("app.yaml", "Log: {Level: 4, Output: file, OutputFile: plain/logs/app.log}\n" +
                                Backends::Get().Yaml());
  marrick.Start({"-c", "./app.yaml"});
  ASSERT_TRUE(marrick.WaitForStderr("服务启动"));
  // The hangup makes the running service log a message, and so try the unusable log file.
  marrick.Signal(SIGHUP);
  ASSERT_TRUE(marrick.WaitForStderr("Failed to write to log, "));
  EXPECT_TRUE(marrick.Running());
  marrick.Signal(SIGINT);
  EXPECT_EQ(marrick.Wait(), 0);
  const std::string failure =
      "Failed to write to log, failed to create directory plain/logs: Not a directory\n";
  // One failure is reported for each message after start-up: the hangup, the interrupt and the
  // exit.
  EXPECT_THAT(marrick.Stderr(), MatchesRegex(kStartLine + failure + failure + failure));
}

TEST(MarrickBinary, LoggerSetupErrorIsLoggedAndExitsZero) {
  Marrick marrick;
  marrick.Write("app.json",
                R"({"Log": {"Level": 4, "Output": "file", "OutputFile": "app.log", "MaxAge": 60,
                            "RotationCount": 5}})");
  EXPECT_EQ(marrick.Run({"-c", "./app.json"}), 0);
  EXPECT_THAT(
      marrick.Stderr(),
      MatchesRegex(kStartLine + kLine +
                   "error msg=\"options MaxAge and RotationCount cannot be both set\"" + kMain));
  // The refused options must be noticed before the log file is created.
  EXPECT_FALSE(fs::exists(marrick.dir() + "/app.log"));
}

TEST(MarrickBinary, CheckConfigExitsZeroOrTwo) {
  struct Case {
    // The name is used for the failure trace alone. An empty file means that none is written, as
    // in the usage case.
    std::string name, file, text;
    std::vector<std::string> args, env;
    int status;
    // Both are regular expressions searched for in the output; "^$" demands that the stream is
    // empty.
    std::string out, err;
  } cases[] = {
      {"usable, a bare file name",
       "app.yaml",
       "FlowTypeName: delay\nRedis: {Password: pa55-w0rd}\n",
       {"check-config", "--conf", "app.yaml"},
       {"TZ=Asia/Tokyo"},
       0,
       "time zone:     Asia/Tokyo \\(TZ\\), now \\+09:00 JST\n(.|\n)*\"Password\": "
       "\"\\*\\*\\*\\*\\*\\*\"",
       "^$"},
      {"unusable",
       "app.yaml",
       "Zeebe: {GatewayAddress: 'g:1'}\n",
       {"check-config", "-c", "app.yaml"},
       {},
       2,
       "^$",
       "^marrick check-config: job worker: job type is empty\n$"},
      {"a zone that does not exist",
       "app.yaml",
       "FlowTypeName: delay\n",
       {"check-config", "-c", "./app.yaml"},
       {"TZ=Mars/Olympus"},
       2,
       "^$",
       "^marrick check-config: TZ names no time zone: \"Mars/Olympus\""},
      {"usage: no file named", "", "", {"check-config"}, {}, 2, "^$", "--conf is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Marrick marrick;
    if (!c.file.empty()) marrick.Write(c.file, c.text);
    EXPECT_EQ(marrick.Run(c.args, c.env), c.status);
    EXPECT_THAT(marrick.Stdout(), ContainsRegex(c.out));
    EXPECT_THAT(marrick.Stderr(), ContainsRegex(c.err));
    // Checked for each case, though it matters for the first, whose configuration has a password
    // and is printed with asterisks in its place.
    EXPECT_THAT(marrick.Stdout(), Not(HasSubstr("pa55-w0rd")));
  }
}

// A "date" delay is a local time in the zone TZ names, whatever the zone of the machine: a
// date five seconds ahead on the clocks of Kiritimati (UTC+14) is due in five seconds there,
// and would be fourteen hours away if it were read in UTC.
TEST(MarrickBinary, DateDelaysAreReadInTheZoneTzNames) {
  Backends& backends = Backends::Get();
  ASSERT_TRUE(backends.redis);
  ASSERT_TRUE(backends.StoreProjectToken());
  // Kiritimati keeps UTC+14 all year: its wall clock is UTC's moved by 14 hours.
  const auto due = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
                   std::chrono::seconds(5);
  // Adding the offset first lets gmtime_r produce the local wall clock without touching this
  // process's own zone. A due time of 20:00:05 UTC becomes 10:00:05 on the next day.
  const std::time_t there = std::chrono::system_clock::to_time_t(due + std::chrono::hours(14));
  std::tm wall{};
  gmtime_r(&there, &wall);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &wall);
  const std::string date = text;

  const std::string type = "zone-date";
  // The job is created with the same type that the configuration gets below, so the instance
  // started for it asks for this job.
  const int64_t key = backends.gateway.CreateJob(
      {.type = type,
       .custom_headers = R"({"config":"{\"delay_type\":\"date\",\"date\":\")" + date + R"(\"}"})",
       .variables = R"({"#project":"p1"})"});
  Marrick marrick;
  marrick.Write("app.yaml", "Log: {Level: 5}\n" + backends.Yaml(type));
  marrick.Start({"-c", "./app.yaml"}, {"TZ=Pacific/Kiritimati"});
  ASSERT_TRUE(marrick.WaitForStderr("时区：Pacific/Kiritimati (TZ), now +14:00"));
  // The limit of 20 seconds tells the two readings apart: five seconds ahead fits in it, fourteen
  // hours does not.
  ASSERT_TRUE(
      backends.gateway.WaitForJob(key, testing::JobState::kCompleted, std::chrono::seconds(20)))
      << marrick.Stderr();
  // The due time was cut to whole seconds, as the date text has no fractions, so it lies four to
  // five seconds after the moment it was computed: from 12.7 it is 17, which is 4.3 seconds ahead.
  EXPECT_GE(std::chrono::system_clock::now(), due);
  EXPECT_THAT(marrick.Stderr(),
              HasSubstr("key=" + std::to_string(key) + ",即将开始指定日期延时：str=" + date));
  marrick.Signal(SIGTERM);
  EXPECT_EQ(marrick.Wait(), 0);
}

}  // namespace
}  // namespace marrick::shell
