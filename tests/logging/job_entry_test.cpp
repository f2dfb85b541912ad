// Lines about one job: the job's identifiers as JSON fields, the texts and the text formats
// unchanged.

#include "logging/job_entry.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <vector>

#include "json/json.h"

namespace marrick::logging {
namespace {

class CaptureSink final : public Sink {
 public:
  explicit CaptureSink(bool terminal) : terminal_(terminal) {}
  void Write(std::string_view line) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  bool IsTerminal() const override { return terminal_; }
  std::vector<std::string> Take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  const bool terminal_;
  std::mutex mutex_;
  std::vector<std::string> lines_;  // guarded by mutex_
};

// A job whose keys do not fit 53 bits: written as decimal texts, never as JSON numbers that
// a reader would round.
constexpr JobRef kJob{.job_key = 9223372036854775807,
                      .process_instance_key = 2251799813685249,
                      .element_id = "Activity_0x\"延时\"",
                      .bpmn_process_id = "order-process"};

// Messages that the formats escape or that look like format directives.
const std::string_view kMessages[] = {
    "key=2251799813685250, 预计延时结束时间: 2024-05-01T08:30:00+08:00",
    R"(流程 [p] 变量替换错误,{"a":"%d \n {}"})",
    "",
};

class AboutJobTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SetOutput(StderrSink());
    SetLevel(4);
    SetFormatter("");
  }

  // The line each level writes for `message`: through AboutJob and, for comparison, through
  // the package-level function of the same level.
  std::vector<std::pair<std::string, std::string>> Written(std::string_view message) {
    std::vector<std::pair<std::string, std::string>> pairs;
    auto both = [&](auto about, auto plain) {
      about();
      plain();
      auto lines = sink_->Take();
      EXPECT_EQ(lines.size(), 2u);
      if (lines.size() == 2) pairs.emplace_back(lines[0], lines[1]);
    };
    const AboutJob job(kJob);
    both([&] { job.Debugf("{}", message); }, [&] { logging::Debugf("{}", message); });
    both([&] { job.Warnf("{}", message); }, [&] { logging::Warnf("{}", message); });
    both([&] { job.Errorf("{}", message); }, [&] { logging::Errorf("{}", message); });
    both([&] { job.Debugln(message, 7); }, [&] { logging::Debugln(message, 7); });
    return pairs;
  }

  void Use(std::string_view format, bool terminal) {
    sink_ = std::make_shared<CaptureSink>(terminal);
    SetOutput(sink_);
    SetLevel(5);
    SetFormatter(format);
  }

  std::shared_ptr<CaptureSink> sink_;
};

// The line without its time, which may tick between the two writes.
std::string Untimed(const std::string& line) {
  static const std::regex kTime(R"(time="[^"]*"|\[\d{4}\]|"time":"[^"]*")");
  return std::regex_replace(line, kTime, "");
}

TEST_F(AboutJobTest, JsonLinesCarryTheJobsFieldsAndTheSameMessage) {
  Use("json", false);
  for (std::string_view message : kMessages) {
    SCOPED_TRACE(message);
    for (const auto& [about, plain] : Written(message)) {
      auto line = json::Parse(about);
      ASSERT_TRUE(line) << about;
      auto reference = json::Parse(plain);
      ASSERT_TRUE(reference) << plain;
      const json::Object& fields = line->AsObject();
      const json::Object& plain_fields = reference->AsObject();
      EXPECT_EQ(fields.Find("msg")->AsString(), plain_fields.Find("msg")->AsString());
      EXPECT_EQ(fields.Find("level")->AsString(), plain_fields.Find("level")->AsString());
      ASSERT_NE(fields.Find("jobKey"), nullptr) << about;
      EXPECT_EQ(fields.Find("jobKey")->AsString(), "9223372036854775807");
      EXPECT_EQ(fields.Find("processInstanceKey")->AsString(), "2251799813685249");
      EXPECT_EQ(fields.Find("elementId")->AsString(), "Activity_0x\"延时\"");
      EXPECT_EQ(fields.Find("bpmnProcessId")->AsString(), "order-process");
      // Nothing else differs: the four fields are the only ones added.
      EXPECT_EQ(std::distance(fields.begin(), fields.end()),
                std::distance(plain_fields.begin(), plain_fields.end()) + 4);
    }
  }
}

TEST_F(AboutJobTest, TextLinesStayAsTheyWere) {
  for (const bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "terminal" : "text");
    Use("text", terminal);
    for (std::string_view message : kMessages) {
      SCOPED_TRACE(message);
      for (const auto& [about, plain] : Written(message)) {
        EXPECT_EQ(Untimed(about), Untimed(plain));
      }
    }
  }
}

TEST_F(AboutJobTest, DisabledLevelsWriteNothingAndKeysAreAlwaysTexts) {
  Use("json", false);
  // A disabled level writes nothing.
  SetLevel(3);
  AboutJob(kJob).Debugf("not written");
  EXPECT_TRUE(sink_->Take().empty());
  // The job's fields are the four, with keys as texts even when they are zero.
  const Fields fields = JobFields({});
  EXPECT_EQ(
      fields,
      (Fields{
          {"bpmnProcessId", ""}, {"elementId", ""}, {"jobKey", "0"}, {"processInstanceKey", "0"}}));
}

}  // namespace
}  // namespace marrick::logging
