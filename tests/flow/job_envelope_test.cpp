// The job envelope against the gateway test server over real gRPC: what it sends for a
// completed and a failed job, and the log lines it writes about each.

#include "flow/job_envelope.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "gateway_server.h"
#include "logging/logger.h"
#include "zeebe/grpc_client.h"

namespace marrick::flow {
namespace {

using ::testing::HasSubstr;
using testing::JobState;

class Lines final : public logging::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;  // guarded by mutex_
};

// Answers at once: a result, or the error it was made with.
class ImmediateHandler final : public Handler {
 public:
  explicit ImmediateHandler(std::optional<std::string> error) : error_(std::move(error)) {}
  void Handle(const std::string&, json::Value, HandlerDone done) override {
    if (error_) {
      done(Fail(*error_));
    } else {
      done(HandlerResult{});
    }
  }

 private:
  std::optional<std::string> error_;
};

class JobEnvelopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gateway_.Start());
    auto client =
        zeebe::NewGrpcClient({.gateway_address = gateway_.address(), .use_plaintext = true});
    ASSERT_TRUE(client) << client.error().text();
    client_ = *client;
    lines_ = std::make_shared<Lines>();
    logging::SetOutput(lines_);
    logging::SetLevel(static_cast<uint32_t>(logging::Level::kDebug));
  }
  void TearDown() override {
    logging::SetOutput(logging::StderrSink());
    logging::SetLevel(static_cast<uint32_t>(logging::Level::kInfo));
    logging::SetFormatter("");
  }

  // Activates the job the gateway holds and runs the envelope on it.
  zeebe::Job RunOne(Handler& handler) {
    auto stream = client_->ActivateJobs(
        {.type = "envelope", .max_jobs = 1, .request_timeout = std::chrono::milliseconds(-1)},
        std::chrono::system_clock::now() + std::chrono::seconds(5));
    EXPECT_TRUE(stream);
    auto batch = (*stream)->Next();
    EXPECT_TRUE(batch && *batch && (*batch)->size() == 1);
    zeebe::Job job = (**batch)[0];
    Flow(Context{}, *client_, job, handler);
    return job;
  }

  testing::TestGateway gateway_;
  std::shared_ptr<zeebe::Client> client_;
  std::shared_ptr<Lines> lines_;
};

TEST_F(JobEnvelopeTest, JsonLinesOfACompletedAndAFailedJobNameTheJob) {
  logging::SetFormatter("json");
  struct Case {
    std::string name;
    std::string headers;
    std::optional<std::string> handler_error;
    JobState end;
    std::string last_message;
  };
  const std::vector<Case> cases = {
      {"completed", R"({"config":"{}"})", std::nullopt, JobState::kCompleted,
       "执行任务 [order] 成功"},
      {"failed by its headers", "{}", std::nullopt, JobState::kFailed,
       "流程 [order] 未找到配置字段"},
      {"failed by the handler", R"({"config":"{}"})", "处理结果错误", JobState::kFailed,
       "流程 [order] 处理结果错误,处理结果错误"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t key = gateway_.CreateJob({.type = "envelope",
                                            .bpmn_process_id = "order",
                                            .element_id = "Wait_1",
                                            .custom_headers = c.headers,
                                            .variables = R"({"#project":"p1"})",
                                            .retries = 1,
                                            .process_instance_key = 2251799813685249});
    ImmediateHandler handler(c.handler_error);
    RunOne(handler);
    ASSERT_TRUE(gateway_.WaitForJob(key, c.end));

    const std::vector<std::string> lines = lines_->lines();
    ASSERT_FALSE(lines.empty());
    for (const std::string& text : lines) {
      auto line = json::Parse(text);
      ASSERT_TRUE(line) << text;
      const json::Object& fields = line->AsObject();
      ASSERT_NE(fields.Find("jobKey"), nullptr) << text;
      EXPECT_EQ(fields.Find("jobKey")->AsString(), std::to_string(key));
      EXPECT_EQ(fields.Find("processInstanceKey")->AsString(), "2251799813685249");
      EXPECT_EQ(fields.Find("elementId")->AsString(), "Wait_1");
      EXPECT_EQ(fields.Find("bpmnProcessId")->AsString(), "order");
    }
    EXPECT_EQ(json::Parse(lines.back())->AsObject().Find("msg")->AsString(), c.last_message);
    logging::SetOutput(lines_ = std::make_shared<Lines>());
  }
}

TEST_F(JobEnvelopeTest, TextLinesCarryNoFields) {
  const int64_t key = gateway_.CreateJob({.type = "envelope",
                                          .bpmn_process_id = "order",
                                          .custom_headers = "{}",
                                          .variables = R"({"#project":"p1"})",
                                          .retries = 1});
  ImmediateHandler handler(std::nullopt);
  RunOne(handler);
  ASSERT_TRUE(gateway_.WaitForJob(key, JobState::kFailed));
  const std::vector<std::string> lines = lines_->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(R"( level=error msg="流程 [order] 未找到配置字段")"));
  EXPECT_TRUE(lines[0].ends_with("未找到配置字段\"\n")) << lines[0];
}

}  // namespace
}  // namespace marrick::flow
