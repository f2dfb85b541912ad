// The rows of `marrick waits` and their two outputs, at a fixed instant in a fixed time zone.

#include "waits/wait_rows.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <ctime>

namespace marrick::waits {
namespace {

using namespace std::chrono_literals;

// 2026-12-16 09:00:00 in UTC+8, the zone the rows are shown in.
constexpr int64_t kNowMs = 1'797'382'800'000;
const Clock::time_point kNow{std::chrono::milliseconds(kNowMs)};

// The rows belong to the fixture instance, so they are rebuilt for each test, after the suite-wide
// set-up has fixed the time zone.
class WaitRowsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // POSIX reverses the sign: the number is what is added to local time to get UTC, so "CST-8" is
    // a zone eight hours ahead of UTC. tzset makes the C library take up the new value.
    setenv("TZ", "CST-8", 1);
    tzset();
  }

  // What a writer wrote.
  static std::string Written(const std::function<void(std::FILE*)>& write) {
    // open_memstream sets text and size on a flush or a close, so neither may be read before
    // fclose. The buffer is allocated with malloc and is the caller's to free. Copying by size
    // keeps a zero byte, should a writer emit one.
    char* text = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    write(out);
    std::fclose(out);
    std::string written(text, size);
    free(text);
    return written;
  }

  // Both states must stay declared above rows_: members are initialized in declaration order, and
  // the rows are built from these two addresses.
  const HolderState alive_{.alive = true, .host = "pod-a 17"};
  const HolderState dead_{.alive = false};
  // Held by a live instance, by a dead one, by nobody, and a record of the earlier form
  // held by an instance not looked up.
  const std::vector<WaitRow> rows_ = {
      RowOf({.job_key = 2251799813685249,
             .wake_ms = kNowMs + 90'061'000,
             .holder = "3f9c0a71d2b84e65",
             .process_instance_key = 2251799813685240,
             .element_instance_key = 2251799813685245},
            &alive_, kNow),
      RowOf({.job_key = 7,
             .wake_ms = kNowMs - 61'500,
             .holder = "0123456789abcdef",
             .process_instance_key = 8,
             .element_instance_key = 9},
            &dead_, kNow),
      RowOf({.job_key = 10,
             .wake_ms = kNowMs + 999,
             .process_instance_key = 11,
             .element_instance_key = 12},
            nullptr, kNow),
      RowOf({.job_key = 13, .wake_ms = kNowMs + 5'000, .holder = "old", .legacy = true}, nullptr,
            kNow),
  };
};

TEST_F(WaitRowsTest, JsonKeysAndValues) {
  const std::string json = Written([&](std::FILE* out) {
    // The writer is destroyed when the lambda returns, before Written closes the stream it writes
    // to.
    auto writer = JsonWriter(out);
    for (const auto& row : rows_) writer->Add(row);
    writer->End({});
  });
  // Keys are quoted strings and times are numbers. A row without a holder has holder_alive null,
  // but a holder given without a state counts as not alive, as "old" shows. The earlier form has
  // no instance keys, which come out as empty strings and not as "0".
  EXPECT_EQ(json,
            "[\n"
            R"({"job_key":"2251799813685249","process_instance_key":"2251799813685240",)"
            R"("element_instance_key":"2251799813685245","wake_up":"2026-12-17 10:01:01",)"
            R"("wake_up_ms":1797472861000,"remaining_ms":90061000,"holder":"3f9c0a71d2b84e65",)"
            R"("holder_host":"pod-a 17","holder_alive":true},)"
            "\n"
            R"({"job_key":"7","process_instance_key":"8","element_instance_key":"9",)"
            R"("wake_up":"2026-12-16 08:58:58","wake_up_ms":1797382738500,"remaining_ms":-61500,)"
            R"("holder":"0123456789abcdef","holder_host":null,"holder_alive":false},)"
            "\n"
            R"({"job_key":"10","process_instance_key":"11","element_instance_key":"12",)"
            R"("wake_up":"2026-12-16 09:00:00","wake_up_ms":1797382800999,"remaining_ms":999,)"
            R"("holder":null,"holder_host":null,"holder_alive":null},)"
            "\n"
            R"({"job_key":"13","process_instance_key":"","element_instance_key":"",)"
            R"("wake_up":"2026-12-16 09:00:05","wake_up_ms":1797382805000,"remaining_ms":5000,)"
            R"("holder":"old","holder_host":null,"holder_alive":false})"
            "\n]\n");
  // With no row added, End alone must still produce a complete JSON array.
  EXPECT_EQ(Written([](std::FILE* out) { JsonWriter(out)->End({}); }), "[]\n");
}

TEST_F(WaitRowsTest, TableFittedToItsRows) {
  size_t widths[kColumns];
  // Fitting needs the full set of rows before the heading is written. REMAINING, for example, is 9
  // characters wide but its column grows to 11 for "1d 1h 1m 1s".
  FitWidths(rows_, widths);
  const std::string table = Written([&](std::FILE* out) {
    auto writer = TableWriter(out, widths);
    for (const auto& row : rows_) writer->Add(row);
    writer->End({.shown = 4, .found = 4});
  });
  // Parts of a second are dropped: 999 ms left shows as 0s, and -61,500 ms as -1m 1s. 90,061 s is
  // 86,400 + 3,600 + 60 + 1, hence 1d 1h 1m 1s. An absent holder or host is a dash, while the
  // missing keys of the earlier form are blank.
  EXPECT_EQ(table,
            "JOB KEY           PROCESS INSTANCE  ELEMENT INSTANCE  WAKE-UP (LOCAL)      "
            "WAKE-UP MS     REMAINING    HOLDER            ALIVE  HOST\n"
            "2251799813685249  2251799813685240  2251799813685245  2026-12-17 10:01:01  "
            "1797472861000  1d 1h 1m 1s  3f9c0a71d2b84e65  yes    pod-a 17\n"
            "7                 8                 9                 2026-12-16 08:58:58  "
            "1797382738500  -1m 1s       0123456789abcdef  no     -\n"
            "10                11                12                2026-12-16 09:00:00  "
            "1797382800999  0s           -                 -      -\n"
            "13                                                    2026-12-16 09:00:05  "
            "1797382805000  5s           old               no     -\n"
            "4 waits, soonest first\n");
}

// Streamed, the widths are fixed before the first row: those of the widest values expected.
TEST_F(WaitRowsTest, StreamedTableKeepsItsColumnsAligned) {
  // End is not called, so the output is the heading and four rows, with no total line.
  const std::string table = Written([&](std::FILE* out) {
    auto writer = TableWriter(out, kStreamWidths);
    for (const auto& row : rows_) writer->Add(row);
  });
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = table.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(table.substr(start, end - start));
  }
  // The loops below index lines[0], so a wrong count has to stop the test here.
  ASSERT_EQ(lines.size(), 5u);
  // Every column starts where its heading does.
  for (std::string_view heading : {"WAKE-UP (LOCAL)", "HOLDER", "HOST"}) {
    // A column is aligned when a space stands just before the heading's offset and a value begins
    // at it. This works only for columns that are filled in each row; the instance key columns are
    // blank in the last one.
    const size_t at = lines[0].find(heading);
    for (size_t i = 1; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i][at - 1], ' ') << heading << " in " << lines[i];
      EXPECT_NE(lines[i][at], ' ') << heading << " in " << lines[i];
    }
  }
}

// Singular or plural follows the number shown, not the number found: 1 of 2 gives "1 wait shown".
// "The soonest of" appears when fewer are shown than found. Keys without a record are counted
// apart and mentioned only when there are some.
TEST(TotalLine, SaysWhatWasShownOfWhatWasFound) {
  struct Case {
    Totals totals;
    std::string line;
  } cases[] = {
      {{.shown = 0, .found = 0}, "0 waits, soonest first"},
      {{.shown = 1, .found = 1}, "1 wait, soonest first"},
      {{.shown = 1000, .found = 12345}, "1000 waits shown, the soonest of 12345"},
      {{.shown = 1, .found = 2}, "1 wait shown, the soonest of 2"},
      {{.shown = 12345, .found = 12345, .sorted = false}, "12345 waits, in the order found"},
      {{.shown = 3, .found = 3, .not_records = 1},
       "3 waits, soonest first; 1 key that holds no record left out"},
      {{.shown = 3, .found = 3, .sorted = false, .not_records = 2},
       "3 waits, in the order found; 2 keys that hold no record left out"},
  };
  for (const Case& c : cases) EXPECT_EQ(TotalLine(c.totals), c.line);
}

}  // namespace
}  // namespace marrick::waits
