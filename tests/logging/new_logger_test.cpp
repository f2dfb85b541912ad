/*
 * Runs NewLogger on whole configurations and checks which sink ends up installed, what reaches a
 * log file, and what stays changed after a refusal. Output, level and formatter are settings of
 * the process, so the tests compare sinks by pointer against one they installed themselves, and
 * the fixture resets all three afterwards.
 */
#include "logging/new_logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "logging/logger.h"
#include "logging/rotated_file.h"

namespace marrick::logging {
namespace {

namespace fs = std::filesystem;
using ::testing::MatchesRegex;

class NullSink final : public Sink {
 public:
  void Write(std::string_view) override {}
};

class NewLoggerTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ends a test early, so a changed level or sink does not leak into the
  // next test.
  void TearDown() override {
    SetOutput(StderrSink());
    SetLevel(4);
    SetFormatter("");
  }
};

TEST_F(NewLoggerTest, OutputChoice) {
  auto before = std::make_shared<NullSink>();
  struct Case {
    LogConfig config;
    std::shared_ptr<Sink> expected;
  } cases[] = {
      {{.Output = "stdout"}, StdoutSink()},
      {{.Output = "stderr"}, StderrSink()},
      {{.Output = "file"}, before},  // no OutputFile
      {{.Output = ""}, before},
      {{.Output = "File", .OutputFile = "/tmp/never-created.log"}, before},
      {{.Output = "STDOUT"}, before},
  };
  for (const Case& c : cases) {
    // Reinstalled for each case: otherwise a case that leaves the output alone would show the sink
    // of the case before it.
    SetOutput(before);
    auto clean = NewLogger(c.config);
    ASSERT_TRUE(clean.has_value()) << c.config.Output;
    (*clean)();
    EXPECT_EQ(CurrentOutput(), c.expected) << c.config.Output;
  }
  // "File" with a capital F does not select file output, so its OutputFile is not created either.
  EXPECT_FALSE(fs::exists("/tmp/never-created.log"));
}

TEST_F(NewLoggerTest, FileOutputWritesJsonThroughTheLink) {
  char pattern[] = "/tmp/marrick-newlogger-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  auto clean = NewLogger({.Level = 5,
                          .Format = "json",
                          .Output = "file",
                          .OutputFile = dir + "/app.log",
                          .RotationTime = 60});
  ASSERT_TRUE(clean.has_value());
  Debugf("job {}", 1);
  (*clean)();
  // Expected as the second line of the file: the clean-up function does not detach the sink.
  WithContext().Info("after clean-up");  // the file stays open

  EXPECT_TRUE(fs::is_symlink(dir + "/app.log"));
  std::ifstream in(dir + "/app.log");
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_THAT(first, MatchesRegex(R"(\{"level":"debug","msg":"job 1","time":"[^"]+"\})"));
  EXPECT_THAT(second, MatchesRegex(R"(\{"level":"info","msg":"after clean-up",.*)"));
  SetOutput(StderrSink());
  fs::remove_all(dir);
}

TEST_F(NewLoggerTest, ConflictingPurgeOptionsFailAfterLevelAndFormat) {
  auto before = std::make_shared<NullSink>();
  SetOutput(before);
  auto clean = NewLogger({.Level = 2,
                          .Format = "json",
                          .Output = "file",
                          .OutputFile = "/tmp/never-created.log",
                          .MaxAge = 60,
                          .RotationCount = 5});
  ASSERT_FALSE(clean.has_value());
  EXPECT_EQ(clean.error().text(), "options MaxAge and RotationCount cannot be both set");
  EXPECT_EQ(CurrentOutput(), before);
  // Level 2 admits errors but not warnings, which shows the level was applied before the purge
  // options were refused.
  EXPECT_FALSE(Enabled(Level::kWarning));
  EXPECT_TRUE(Enabled(Level::kError));
}

}  // namespace
}  // namespace marrick::logging
