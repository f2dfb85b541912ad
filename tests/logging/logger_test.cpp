/*
 * Drives the logger from its public calls to the lines that reach a Sink. Output, level, formatter
 * and version belong to the whole process, so the fixture sets them before each test and puts them
 * back afterwards; tests then change what they need and read the lines from a CaptureSink. A call
 * first passes the level check, then its arguments are formatted, the context's fields are added,
 * and the finished line is handed to the sink, one at a time even with several threads logging.
 */
#include "logging/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "json/json.h"

namespace marrick::logging {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Keeps each written line for later comparison. The flag given to the constructor is what
// IsTerminal() reports, and with it a test selects the terminal layout without a real terminal.
class CaptureSink final : public Sink {
 public:
  explicit CaptureSink(bool terminal = false) : terminal_(terminal) {}
  void Write(std::string_view line) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  bool IsTerminal() const override { return terminal_; }
  // Returns a copy made under the lock, so the caller can go through it while other threads still
  // write.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  const bool terminal_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Counts how often it is formatted: a disabled level must not format its arguments.
struct Costly {
  // Static because fmt's format function gets the argument as const; tests must reset it before
  // counting.
  static inline int formatted = 0;
};

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<CaptureSink>();
    SetOutput(sink_);
    SetLevel(4);
    SetFormatter("");
    SetVersion("");
  }
  void TearDown() override {
    // Takes the test's sink out of the process-wide logger, so lines logged later do not land in
    // it.
    SetOutput(StderrSink());
    SetLevel(4);
    SetFormatter("");
    SetVersion("");
  }
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace
}  // namespace marrick::logging

// A specialisation of fmt::formatter cannot be declared inside marrick::logging, so that namespace
// is closed above and reopened below. It must also come before the first call that formats a
// Costly.
template <>
struct fmt::formatter<marrick::logging::Costly> : fmt::formatter<std::string_view> {
  auto format(const marrick::logging::Costly&, format_context& ctx) const {
    ++marrick::logging::Costly::formatted;
    return fmt::formatter<std::string_view>::format("costly", ctx);
  }
};

namespace marrick::logging {
namespace {

// Works on the text layout only. " level=" is 7 characters long, so for " level=warning msg=w" the
// search starts at the "w" and the cut at the next blank gives "warning".
std::string LevelOf(const std::string& line) {
  const size_t start = line.find(" level=") + 7;
  return line.substr(start, line.find(' ', start) - start);
}

// A level is written when its number is not above the configured one: error is 2, warning 3, info
// 4 and debug 5. So 0 silences even errors, and 7, beyond the last level, lets everything here
// through. Debug appears twice because Debugf and Debugln both write it.
TEST_F(LoggerTest, LevelThresholds) {
  struct Case {
    uint32_t configured;
    std::vector<std::string> written;
  } cases[] = {
      {0, {}},
      {2, {"error"}},
      {4, {"error", "warning", "info"}},
      {5, {"error", "warning", "info", "debug", "debug"}},
      {7, {"error", "warning", "info", "debug", "debug"}},
  };
  for (const Case& c : cases) {
    auto sink = std::make_shared<CaptureSink>();
    SetOutput(sink);
    SetLevel(c.configured);
    Errorf("e");
    Warnf("w");
    WithContext().Infof("i");
    Debugf("d");
    Debugln("d");
    std::vector<std::string> levels;
    for (const std::string& line : sink->lines()) levels.push_back(LevelOf(line));
    EXPECT_EQ(levels, c.written) << "level " << c.configured;
  }
}

TEST_F(LoggerTest, DisabledLevelFormatsNothing) {
  Costly::formatted = 0;
  Debugf("{}", Costly{});
  Debugln(Costly{});
  WithContext().Debugf("{}", Costly{});
  // The count must stay zero for all three calls, so the level is checked before any argument is
  // turned into text.
  EXPECT_EQ(Costly::formatted, 0);
  EXPECT_TRUE(sink_->lines().empty());
  SetLevel(5);
  Debugf("{}", Costly{});
  EXPECT_EQ(Costly::formatted, 1);
}

// WithContext adds "version" even when it is empty but leaves out an empty tag, while the
// package-level Warnf adds no fields at all.
TEST_F(LoggerTest, ContextFields) {
  SetVersion("v3.0.7");
  WithContext(NewTagContext({}, "__main__")).Infof("服务启动，进程号：{}", 42);
  WithContext().Info("plain");
  Context full{.trace_id = "t-1", .user_id = "u 1", .tag = "", .stack = Error("boom")};
  // Error takes its text as it is, so the "{}" and the percent sign must come out unchanged.
  WithContext(full).Error("100% done {}");
  Warnf("job {}", 7);
  SetVersion("");
  WithContext().Info("empty version");

  const auto lines = sink_->lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_THAT(lines[0], HasSubstr(" level=info msg=\"服务启动，进程号：42\" tag=__main__ "
                                  "version=v3.0.7\n"));
  EXPECT_THAT(lines[1], HasSubstr(" msg=plain version=v3.0.7\n"));
  EXPECT_THAT(lines[2], HasSubstr(" level=error msg=\"100% done {}\" stack=boom trace_id=t-1 "
                                  "user_id=\"u 1\" version=v3.0.7\n"));
  // MatchesRegex must match the whole line, which proves that nothing follows the message.
  EXPECT_THAT(lines[3], MatchesRegex("time=\"[^\"]+\" level=warning msg=\"job 7\"\n"));
  EXPECT_THAT(lines[4], HasSubstr(" msg=\"empty version\" version=\n"));
  EXPECT_EQ(FromTagContext(NewTagContext({}, "x")), "x");
  EXPECT_EQ(FromTraceIDContext(full), "t-1");
  EXPECT_FALSE(FromStackContext(Context{}).has_value());
}

TEST_F(LoggerTest, DebuglnJoinsWithBlanks) {
  SetLevel(5);
  Debugln("剩余延时任务数=", 3);
  // One blank goes between any two arguments, even empty ones: "", "a", "" and 1.5 give a leading
  // blank and two blanks before 1.5.
  Debugln("", "a", "", 1.5);
  const auto lines = sink_->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr(" msg=\"剩余延时任务数= 3\"\n"));
  EXPECT_THAT(lines[1], HasSubstr(" msg=\" a  1.5\"\n"));
}

// Only the exact lower-case "json" selects JSON; other spellings, an empty name and "text" all
// give the text layout.
TEST_F(LoggerTest, FormatterChoice) {
  struct Case {
    std::string_view format;
    bool json;
  } cases[] = {{"json", true}, {"JSON", false}, {"Json", false}, {"", false}, {"text", false}};
  for (const Case& c : cases) {
    // A new sink for each row keeps the count of lines at one.
    auto sink = std::make_shared<CaptureSink>();
    SetOutput(sink);
    SetFormatter(c.format);
    WithContext(NewTagContext({}, "__main__")).Info("m");
    ASSERT_EQ(sink->lines().size(), 1u);
    const std::string line = sink->lines()[0];
    if (c.json) {
      auto value = json::Parse(line);
      ASSERT_TRUE(value.has_value()) << line;
      EXPECT_EQ(value->Find("msg")->AsString(), "m");
      EXPECT_EQ(value->Find("tag")->AsString(), "__main__");
      EXPECT_EQ(value->Find("level")->AsString(), "info");
    } else {
      EXPECT_THAT(line, MatchesRegex("time=\"[^\"]+\" level=info msg=m tag=__main__ version=\n"))
          << c.format;
    }
  }
}

// SetUp left the formatter name empty, so the colours come from the sink's IsTerminal() alone. The
// elapsed seconds vary and are matched only as four digits.
TEST_F(LoggerTest, TerminalSinkGetsColouredLayout) {
  auto terminal = std::make_shared<CaptureSink>(/*terminal=*/true);
  SetOutput(terminal);
  WithContext(NewTagContext({}, "__main__")).Info("m");
  ASSERT_EQ(terminal->lines().size(), 1u);
  EXPECT_THAT(terminal->lines()[0], MatchesRegex("\x1b\\[36mINFO\x1b\\[0m\\[[0-9]{4}\\] m +"
                                                 "  \x1b\\[36mtag\x1b\\[0m=__main__ "
                                                 "\x1b\\[36mversion\x1b\\[0m=\n"));
}

// A sink without a lock of its own, as standard error is: the logger must never call it
// from two threads at once.
class OverlapSink final : public Sink {
 public:
  void Write(std::string_view line) override {
    // fetch_add returns the count before adding, so anything but zero means that another thread is
    // still inside Write.
    if (active_.fetch_add(1) != 0) overlapped_ = true;
    // Deliberately without a lock: the string relies on the logger to keep its calls apart.
    text_ += line;
    active_.fetch_sub(1);
  }
  std::atomic<int> active_{0};
  std::atomic<bool> overlapped_{false};
  std::string text_;
};

TEST_F(LoggerTest, ConcurrentEntriesAreWrittenOneAtATime) {
  auto sink = std::make_shared<OverlapSink>();
  SetOutput(sink);
  SetLevel(5);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) Debugf("thread {} entry {}", t, i);
    });
  }
  // All threads must have ended before text_ is read, since it has no protection of its own.
  for (auto& thread : threads) thread.join();
  SetOutput(StderrSink());
  EXPECT_FALSE(sink->overlapped_);
  // Four threads write 500 entries each, and each entry ends in its only newline, so 2000 newlines
  // mean that none was lost.
  EXPECT_EQ(std::count(sink->text_.begin(), sink->text_.end(), '\n'), 2000);
}

}  // namespace
}  // namespace marrick::logging
