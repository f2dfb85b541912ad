#pragma once

// One run of the real marrick executable, and the servers it talks to, for tests that run
// the binary.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "gateway_server.h"
#include "redis/redis_server.h"

extern char** environ;

namespace marrick::shell {

namespace fs = std::filesystem;

constexpr auto kDeadline = std::chrono::seconds(30);
constexpr auto kPollInterval = std::chrono::milliseconds(5);

// A local date-time `ahead` from now, in the form a "date" delay takes, and the instant it
// stands for (whole seconds).
inline std::pair<std::string, std::chrono::system_clock::time_point> LocalDate(
    std::chrono::seconds ahead) {
  const std::time_t t =
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + ahead);
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return {text, std::chrono::system_clock::from_time_t(t)};
}

inline std::string ReadFile(const std::string& path) {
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

  // Standard input of the next start: the file `name` in the run's directory (by default
  // the test's own standard input).
  void SetStdin(const std::string& name) { stdin_ = dir_ + "/" + name; }

  // Starts the executable with the arguments and these variables added to the environment.
  void Start(std::vector<std::string> args, std::vector<std::string> env = {},
             bool merge_output = false) {
    std::vector<std::string> command = {MARRICK_BINARY};
    command.insert(command.end(), args.begin(), args.end());
    StartCommand(std::move(command), std::move(env), merge_output);
  }

  // The same for a command that runs the executable (its path first, then its arguments),
  // such as unshare.
  void StartCommand(std::vector<std::string> argv_text, std::vector<std::string> env = {},
                    bool merge_output = false) {
    merge_ = merge_output;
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
    if (!stdin_.empty()) posix_spawn_file_actions_addopen(&actions, 0, stdin_.c_str(), O_RDONLY, 0);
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
    ASSERT_EQ(posix_spawnp(&pid_, argv[0], &actions, &attr, argv.data(), envp.data()), 0);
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
  pid_t pid() const { return pid_; }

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
  std::string stdin_;
  bool merge_ = false;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

// The admin address the run logged at start-up ("管理接口监听地址：host:port"); empty before.
inline std::string AdminAddress(const Marrick& marrick) {
  static const std::regex kLine("管理接口监听地址：([0-9.]+:[0-9]+)");
  std::smatch match;
  const std::string text = marrick.Stderr();
  return std::regex_search(text, match, kLine) ? match[1].str() : "";
}

// A redis-server (password "pa<ss>") and a gateway test server shared by the tests of one
// test program, started on first use.
struct Backends {
  std::unique_ptr<testing::RedisServer> redis;
  testing::TestGateway gateway;

  static Backends& Get() {
    static Backends* backends = [] {
      auto* b = new Backends;
      auto redis = testing::RedisServer::Launch({.password = "pa<ss>"});
      if (!redis) {
        ADD_FAILURE() << redis.error().text();
        return b;
      }
      b->redis = std::move(*redis);
      if (auto started = b->gateway.Start(); !started) ADD_FAILURE() << started.error().text();
      return b;
    }();
    return *backends;
  }

  // Stores the token of project "p1" that the tests' jobs name.
  [[nodiscard]] bool StoreProjectToken() const {
    return redis &&
           redis
               ->Command({"HSET", "authToken", "p1",
                          R"({"tokenType":"Bearer","expiresAt":4102444800,"accessToken":"t1"})"})
               .has_value();
  }

  // The configuration keys that point marrick at these servers, as YAML lines.
  std::string Yaml(std::string_view job_type = "delay") const {
    return "FlowTypeName: " + std::string(job_type) + "\n" + "Zeebe: {GatewayAddress: '" +
           gateway.address() + "', UsePlaintextConnection: true}\n" + "Redis: {Addrs: '" +
           redis->address() + "', Password: 'pa<ss>'}\n";
  }
  // The same as TOML: top-level keys, then tables (a file's own tables follow them).
  std::string Toml(std::string_view job_type = "delay") const {
    return "FlowTypeName = \"" + std::string(job_type) + "\"\n" + "[Zeebe]\nGatewayAddress = \"" +
           gateway.address() + "\"\nUsePlaintextConnection = true\n" + "[Redis]\nAddrs = \"" +
           redis->address() + "\"\nPassword = \"pa<ss>\"\n";
  }
};

}  // namespace marrick::shell
