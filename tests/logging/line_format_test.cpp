/*
 * Fixes, byte for byte, the three layouts of a log line: plain text, coloured terminal output and
 * JSON. Each formatter gets an entry of time, level, message and fields; all three write the
 * fields sorted by key and end the line with a newline. Times are printed in the process's local
 * zone, so a test that expects one holds a ZoneGuard while it formats. The terminal layout prints
 * elapsed seconds instead and needs no guard.
 */
#include "logging/line_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace marrick::logging {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// 2024-05-01T00:30:00Z
const system_clock::time_point kT = system_clock::time_point(seconds(1714523400));

// Sets the zone of the whole process for one scope. No other thread may read or change the
// environment meanwhile.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    // Copied before setenv, because the pointer from getenv may become invalid once the variable
    // changes.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (old_.empty()) {
      // Removed rather than set to an empty text, which the C library would read as UTC instead of
      // the system's zone.
      unsetenv("TZ");
    } else {
      setenv("TZ", old_.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string old_;
};

TEST(LineFormat, ValuesAreBareOrQuoted) {
  struct Case {
    std::string_view value;
    std::string_view written;
  } cases[] = {
      {"", ""},
      {"abcXYZ019-._/@^+", "abcXYZ019-._/@^+"},
      {"v3.0.7", "v3.0.7"},
      {"__main__", "__main__"},
      {"a b", R"("a b")"},
      {"a=b", R"("a=b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nnext\ttab\r", R"("line\nnext\ttab\r")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string_view("nul\0x", 5), R"("nul\x00x")"},
      {"del\x7f", R"("del\x7f")"},
      {"服务启动，运行模式：debug", "\"服务启动，运行模式：debug\""},
      {"é", "\"é\""},
      {"no\u00a0break", R"("no\u00a0break")"},
      {"zero\u200bwidth", R"("zero\u200bwidth")"},
      {"\u0085", R"("\u0085")"},
      {"\U000F0001", R"("\U000f0001")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"cut\xe6\x9c", R"("cut\xe6\x9c")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},  // overlong "/"
      {"😀", "\"😀\""},
  };
  for (const Case& c : cases) {
    std::string out;
    Fields fields{{"k", std::string(c.value)}};
    std::string line = FormatText({kT, Level::kInfo, "", fields});
    // " k=" is three characters long, so the rest of the line is the written value and its
    // newline.
    EXPECT_EQ(line.substr(line.find(" k=") + 3), std::string(c.written) + "\n")
        << "value: " << c.value;
  }
}

TEST(LineFormat, TextLine) {
  ZoneGuard zone("CST-8");
  Fields fields{{"version", ""}, {"tag", "__main__"}, {"stack", "a b"}};
  EXPECT_EQ(FormatText({kT, Level::kWarning, "接收到信号[hangup]", fields}),
            "time=\"2024-05-01T08:30:00+08:00\" level=warning msg=\"接收到信号[hangup]\" "
            "stack=\"a b\" tag=__main__ version=\n");
  // An empty message is left out; no fields, no trailing blank.
  EXPECT_EQ(FormatText({kT, Level::kDebug, "", {}}),
            "time=\"2024-05-01T08:30:00+08:00\" level=debug\n");
}

// In a POSIX zone a positive offset lies west: NST3:30 takes 00:30 back three and a half hours to
// 21:00 on the day before.
TEST(LineFormat, Rfc3339Zones) {
  struct Case {
    const char* tz;
    std::string_view text;
  } cases[] = {
      {"UTC0", "2024-05-01T00:30:00Z"},
      {"CST-8", "2024-05-01T08:30:00+08:00"},
      {"NST3:30", "2024-04-30T21:00:00-03:30"},
  };
  for (const Case& c : cases) {
    ZoneGuard zone(c.tz);
    // The 999 milliseconds must be cut off, not rounded up to the next second.
    EXPECT_EQ(FormatRfc3339(kT + std::chrono::milliseconds(999)), c.text) << c.tz;
  }
}

TEST(LineFormat, LevelWords) {
  const char* words[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  // The numbers run from 0 for panic to 6 for trace, so a larger number means a less severe level.
  for (uint32_t i = 0; i < 7; ++i) EXPECT_EQ(LevelWord(static_cast<Level>(i)), words[i]);
}

TEST(LineFormat, TerminalLine) {
  Fields fields{{"version", "v3.0.7"}, {"tag", "__main__"}, {"note", "two words"}};
  // The message loses its trailing newline and is padded to 44 columns, counted in characters:
  // four here, so 40 blanks follow, although they take twelve bytes. Seconds are padded to four
  // digits, so 12 becomes 0012.
  EXPECT_EQ(FormatTerminal({kT, Level::kInfo, "服务退出\n", fields}, seconds(12)),
            "\x1b[36mINFO\x1b[0m[0012] 服务退出" + std::string(40, ' ') +
                "  \x1b[36mnote\x1b[0m=\"two words\" \x1b[36mtag\x1b[0m=__main__"
                " \x1b[36mversion\x1b[0m=v3.0.7\n");
  const std::string long_message(50, 'x');
  // Fifty characters exceed the 44 columns and six digits exceed the four, and neither is cut.
  // With no fields only the separating blank follows the message.
  EXPECT_EQ(FormatTerminal({kT, Level::kWarning, long_message, {}}, seconds(123456)),
            "\x1b[33mWARN\x1b[0m[123456] " + long_message + " \n");
  struct Case {
    Level level;
    std::string_view prefix;
  } cases[] = {
      {Level::kPanic, "\x1b[31mPANI"}, {Level::kFatal, "\x1b[31mFATA"},
      {Level::kError, "\x1b[31mERRO"}, {Level::kDebug, "\x1b[37mDEBU"},
      {Level::kTrace, "\x1b[37mTRAC"},
  };
  // The level shrinks to four letters. Panic, fatal and error share colour code 31, debug and
  // trace share 37.
  for (const Case& c : cases) {
    EXPECT_TRUE(FormatTerminal({kT, c.level, "m", {}}, seconds(0)).starts_with(c.prefix))
        << LevelWord(c.level);
  }
}

TEST(LineFormat, JsonLine) {
  ZoneGuard zone("CST-8");
  Fields fields{{"version", "v3.0.7"}, {"tag", "<a&b>"}};
  // The fixed members are sorted in among the fields, which puts "time" between "tag" and
  // "version". Unlike the terminal layout, JSON keeps the message's trailing newline, as an
  // escape.
  EXPECT_EQ(FormatJson({kT, Level::kError, "流程 [p1] \"x\"\n", fields}),
            R"({"level":"error","msg":"流程 [p1] \"x\"\n","tag":"\u003ca\u0026b\u003e",)"
            R"("time":"2024-05-01T08:30:00+08:00","version":"v3.0.7"})"
            "\n");
  // An empty message is still written here, whereas the text layout leaves it out.
  EXPECT_EQ(FormatJson({kT, Level::kDebug, "", {}}),
            R"({"level":"debug","msg":"","time":"2024-05-01T08:30:00+08:00"})"
            "\n");
}

}  // namespace
}  // namespace marrick::logging
