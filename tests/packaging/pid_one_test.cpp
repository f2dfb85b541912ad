// The binary as a container runs it: PID 1 of its own PID namespace (unshare --pid --fork
// --mount-proc), where a signal that has no handler is dropped. marrick blocks its stop
// signals and waits for them, so SIGTERM from outside still stops it: the waiting jobs are
// handed back and the exit is 0 within the stop's budget.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "marrick_process.h"
#include "packaging_files.h"
#include "redis/poll_until.h"
#include "shell/lifecycle.h"

namespace marrick::packaging {
namespace {

using namespace std::chrono_literals;

// The first child of a process, as /proc lists it; 0 when it has none (yet).
pid_t ChildOf(pid_t parent) {
  std::ifstream children(fmt::format("/proc/{}/task/{}/children", parent, parent));
  pid_t child = 0;
  children >> child;
  return child;
}

// The process's ids in its PID namespaces, outermost first ("NSpid:\t4711\t1").
std::string NamespacePids(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("NSpid:")) return line.substr(6);
  }
  return "";
}

TEST(PidOneTest, SigtermHandsBackTheWaitingJobsAndExitsZeroWithinTheBudget) {
  ASSERT_TRUE(HaveTool("unshare")) << "unshare (util-linux) is missing";
  ASSERT_EQ(RunCommand("unshare --pid --fork --mount-proc true").status, 0)
      << "this machine refuses a PID namespace: the test runs as root";
  shell::Backends& backends = shell::Backends::Get();
  ASSERT_TRUE(backends.redis);
  ASSERT_TRUE(backends.StoreProjectToken());

  const std::string type = "pid-one";
  std::vector<int64_t> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(backends.gateway.CreateJob(
        {.type = type,
         .custom_headers = R"({"config":"{\"delay_type\":\"period\",\"minutes\":1}"})",
         .variables = R"({"#project":"p1"})"}));
  }
  shell::Marrick marrick;
  marrick.Write("app.yaml", "Log: {Level: 5}\n" + backends.Yaml(type));
  marrick.StartCommand(
      {"unshare", "--pid", "--fork", "--mount-proc", MARRICK_BINARY, "-c", "./app.yaml"});
  for (int64_t key : waiting) {
    ASSERT_TRUE(marrick.WaitForStderr("key=" + std::to_string(key) + ", 预计延时结束时间"))
        << marrick.Stderr();
  }

  pid_t service = 0;
  ASSERT_TRUE(testing::PollUntil([&] { return (service = ChildOf(marrick.pid())) > 0; }));
  // Outside the namespace it has a pid of its own; inside it is 1.
  EXPECT_THAT(NamespacePids(service), ::testing::MatchesRegex("\t[0-9]+\t1"));

  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(service, SIGTERM), 0);
  // unshare exits with its child's status.
  EXPECT_EQ(marrick.Wait(), 0) << marrick.Stderr();
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_LT(took, shell::kStopBudget + shell::kExitPause + 1s)
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_THAT(marrick.Stderr(), ::testing::HasSubstr("接收到信号[terminated]"));
  for (int64_t key : waiting) {
    const auto job = backends.gateway.jobs().Get(key);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->state, testing::JobState::kActivatable) << key;
    EXPECT_EQ(job->error_message, "延时节点停止工作") << key;
    EXPECT_EQ(job->retries, 3) << key;
  }
}

}  // namespace
}  // namespace marrick::packaging
