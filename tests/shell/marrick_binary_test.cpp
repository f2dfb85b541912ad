// Runs the real marrick executable: command line, configuration failures, start-up line,
// signals and exit statuses.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace marrick::shell {
namespace {

namespace fs = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

constexpr auto kDeadline = std::chrono::seconds(30);
constexpr auto kPollInterval = std::chrono::milliseconds(5);

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One run of the executable in a directory of its own (its working directory), with
// standard output and standard error captured in files there, or both in one file to see
// their order.
class Marrick {
 public:
  Marrick() {
    char pattern[] = "/tmp/marrick-run-XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  ~Marrick() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  const std::string& dir() const { return dir_; }
  void Write(const std::string& name, std::string_view text) const {
    fs::create_directories(fs::path(dir_ + "/" + name).parent_path());
    std::ofstream(dir_ + "/" + name) << text;
  }

  // Starts the executable with the arguments and these variables added to the environment.
  void Start(std::vector<std::string> args, std::vector<std::string> env = {},
             bool merge_output = false) {
    merge_ = merge_output;
    std::vector<std::string> argv_text = {MARRICK_BINARY};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);

    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ + "/stdout").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (merge_) {
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else {
      posix_spawn_file_actions_addopen(&actions, 2, (dir_ + "/stderr").c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    ASSERT_EQ(posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }

  // Starts and waits for the exit status.
  int Run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    Start(std::move(args), std::move(env));
    return Wait();
  }

  std::string Stdout() const { return ReadFile(dir_ + "/stdout"); }
  std::string Stderr() const { return ReadFile(dir_ + (merge_ ? "/stdout" : "/stderr")); }

  void Signal(int signal) const { kill(pid_, signal); }

  bool Running() {
    if (exited_) return false;
    if (waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    return !exited_;
  }

  // The exit status, or -1 when the process was killed by a signal or outlived the deadline.
  int Wait() {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (Running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kPollInterval);
    }
    if (!exited_ || !WIFEXITED(status_)) return -1;
    return WEXITSTATUS(status_);
  }

  // Polls standard error until it holds the text.
  bool WaitForStderr(std::string_view text) const {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Stderr().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(kPollInterval);
    }
    return false;
  }

 private:
  std::string dir_;
  bool merge_ = false;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

// The text format's line prefix up to the level word, for matching whole lines.
const std::string kLine = "time=\"[0-9T:+-]+Z?\" level=";
const std::string kMain = " tag=__main__ version=v3.0.7\n";
const std::string kStartLine =
    kLine + "info msg=\"服务启动，运行模式：[a-z]*，版本号：v3.0.7，进程号：[0-9]+\"" + kMain;

TEST(MarrickBinary, HelpAndVersion) {
  struct Case {
    std::vector<std::string> args;
    std::string out_regex;
  } cases[] = {
      {{"--help"}, "Quarnel流程延时执行服务.*-c,--conf.*配置文件\\(\\.json,\\.yaml,\\.toml\\)"},
      {{"-h"}, "--version"},
      {{"--version"}, "^v3\\.0\\.7\n$"},
      {{"-v"}, "^v3\\.0\\.7\n$"},
  };
  for (const Case& c : cases) {
    Marrick marrick;
    EXPECT_EQ(marrick.Run(c.args), 0) << c.args[0];
    EXPECT_THAT(marrick.Stdout(), ContainsRegex(c.out_regex)) << c.args[0];
    EXPECT_EQ(marrick.Stderr(), "") << c.args[0];
  }
}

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
    EXPECT_EQ(marrick.Run(c.args), 0);
    const std::string err = marrick.Stderr();
    EXPECT_THAT(err, HasSubstr("配置文件(.json,.yaml,.toml)")) << "help text shown";
    EXPECT_THAT(err, ContainsRegex(kLine + "error msg=\"[^\n]*" + c.logged + "[^\n]*\"" + kMain));
    EXPECT_THAT(err, Not(HasSubstr("服务启动"))) << "no configuration is read";
  }
}

TEST(MarrickBinary, ConfigurationFailuresExitOneWithTheDatedLine) {
  const std::string date = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  struct Case {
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
                "FlowTypeName: delay\n"
                "Log: {Level: 4}\n"
                "Redis: {Addrs: 'r:6379', Password: 'pa<ss>'}\n");
  marrick.Start({"-c", "./conf/app.yaml"}, {"RUNMODE=release", "API.HOST=ignored"},
                /*merge_output=*/true);
  ASSERT_TRUE(marrick.WaitForStderr("服务启动"));
  marrick.Signal(SIGHUP);
  ASSERT_TRUE(marrick.WaitForStderr("接收到信号[hangup]"));
  EXPECT_TRUE(marrick.Running());
  marrick.Signal(SIGTERM);
  EXPECT_EQ(marrick.Wait(), 0);

  // The printed configuration comes first, then the lines in order.
  const std::string out = marrick.Stdout();
  EXPECT_THAT(
      out, MatchesRegex("\\{\n \"RunMode\": \"release\",\n \"PrintConfig\": true,\n"
                        " \"FlowTypeName\": \"delay\",\n.*\n}\n" +
                        kLine +
                        "info msg=\"服务启动，运行模式：release，版本号：v3.0.7，进程号：[0-9]+\"" +
                        kMain + kLine + "info msg=\"接收到信号\\[hangup\\]\"" + kMain + kLine +
                        "info msg=\"接收到信号\\[terminated\\]\"" + kMain + kLine +
                        "info msg=\"服务退出\"" + kMain));
  EXPECT_THAT(out, HasSubstr("\"Password\": \"******\""));
  EXPECT_THAT(out, HasSubstr("\"Host\": \"\""));
  EXPECT_THAT(out, Not(HasSubstr("pa<ss>")));
}

TEST(MarrickBinary, StartupLineGoesToStandardErrorAndTheRestFollowsTheLogSection) {
  Marrick marrick;
  marrick.Write("app.toml",
                "[Log]\nLevel = 4\nFormat = \"json\"\nOutput = \"file\"\n"
                "OutputFile = \"logs/app.log\"\nRotationTime = 60\n");
  marrick.Start({"-c", "./app.toml"});
  ASSERT_TRUE(marrick.WaitForStderr("服务启动"));
  marrick.Signal(SIGQUIT);
  EXPECT_EQ(marrick.Wait(), 0);

  EXPECT_THAT(marrick.Stderr(), MatchesRegex(kStartLine));
  const std::string link = marrick.dir() + "/logs/app.log";
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_THAT(fs::read_symlink(link).string(), MatchesRegex("app\\.log\\.[0-9]{10}00"));
  const std::string json_tail =
      ",\"tag\":\"__main__\",\"time\":\"[^\"]+\",\"version\":\"v3.0.7\"\\}\n";
  EXPECT_THAT(ReadFile(link),
              MatchesRegex("\\{\"level\":\"info\",\"msg\":\"接收到信号\\[quit\\]\"" + json_tail +
                           "\\{\"level\":\"info\",\"msg\":\"服务退出\"" + json_tail));
}

TEST(MarrickBinary, StopSignalDuringStartupIsActedOnAfterIt) {
  Marrick marrick;
  // A named pipe as the configuration file holds start-up in the read until the test writes.
  const std::string pipe = marrick.dir() + "/app.yaml";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
  marrick.Start({"-c", "./app.yaml"}, {}, /*merge_output=*/true);

  int fd = -1;
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (fd < 0 && std::chrono::steady_clock::now() < deadline) {
    fd = open(pipe.c_str(), O_WRONLY | O_NONBLOCK);  // fails until the reader has it open
    if (fd < 0) std::this_thread::sleep_for(kPollInterval);
  }
  ASSERT_GE(fd, 0) << "marrick never opened its configuration";
  marrick.Signal(SIGTERM);
  marrick.Signal(SIGHUP);
  const std::string_view text = "RunMode: test\nLog: {Level: 4}\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);

  EXPECT_EQ(marrick.Wait(), 0);
  EXPECT_THAT(marrick.Stdout(), ContainsRegex("^" + kStartLine + ".*" + kLine +
                                              "info msg=\"接收到信号\\[terminated\\]\"" + kMain +
                                              kLine + "info msg=\"服务退出\"" + kMain + "$"));
}

TEST(MarrickBinary, UnwritableLogDirectoryDoesNotStopTheService) {
  Marrick marrick;
  marrick.Write("plain", "a file where the log directory should be\n");
  marrick.Write("app.yaml", "Log: {Level: 4, Output: file, OutputFile: plain/logs/app.log}\n");
  marrick.Start({"-c", "./app.yaml"});
  ASSERT_TRUE(marrick.WaitForStderr("服务启动"));
  marrick.Signal(SIGHUP);
  ASSERT_TRUE(marrick.WaitForStderr("Failed to write to log, "));
  EXPECT_TRUE(marrick.Running());
  marrick.Signal(SIGINT);
  EXPECT_EQ(marrick.Wait(), 0);
  const std::string failure =
      "Failed to write to log, failed to create directory plain/logs: Not a directory\n";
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
  EXPECT_FALSE(fs::exists(marrick.dir() + "/app.log"));
}

}  // namespace
}  // namespace marrick::shell
