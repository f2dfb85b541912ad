// What GET /waits lists and marrick_waits_due counts, read from a real wait set: waiting and
// completing jobs (both ways a completion begins), the soonest first, the filters, the state
// at a given moment, and the gauge's buckets.

#include "delay/wait_listing.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/time_text.h"
#include "json/json.h"
#include "redis/poll_until.h"

namespace marrick::delay {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Takes the jobs handed to the completion and keeps them there: they stay completing.
struct Completions {
  std::mutex mutex;
  std::vector<int64_t> keys;  // guarded by mutex
  WaitSet::OnDue Callback() {
    return [this](HeldJob job) {
      std::lock_guard lock(mutex);
      keys.push_back(job.key);
    };
  }
  size_t Count() {
    std::lock_guard lock(mutex);
    return keys.size();
  }
};

std::vector<std::string> Keys(const std::vector<WaitListRow>& rows) {
  std::vector<std::string> keys;
  for (const auto& row : rows) keys.push_back(row.job_key);
  return keys;
}

class WaitListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    waits_.Start();
    // Job 5 is due within the test and goes to the completion from the wake-up thread; job 4
    // is due already and goes from Wait; job 6 is still resolving and is no wait.
    Add(4, 30, -1s, "billing", "settle");
    Add(5, 10, 50ms, "order-fulfilment", "remind-again");
    ASSERT_TRUE(testing::PollUntil([&] { return completions_.Count() == 2; }));
    Add(1, 10, 30min, "order-fulfilment", "remind");
    Add(2, 20, 10s, "billing", "wait-a-day");
    Add(3, 10, 2h, "order-fulfilment", "wait-a-day");
    Add(7, 40, 72h);
    ASSERT_TRUE(waits_.TryAdd({.key = 6}));
  }
  void TearDown() override { waits_.Stop(); }

  // A wait of job `key` in process instance `pi`, due `in` from the test's start.
  void Add(int64_t key, int64_t pi, std::chrono::milliseconds in, std::string_view process = "",
           std::string_view element = "") {
    ASSERT_TRUE(waits_.TryAdd({.key = key}));
    HeldJob job{.key = key,
                      .process_instance_key = pi,
                      .element_instance_key = 1000 + key,
                      .wake_ms = UnixMs(wall_ + in),
                      .process_id = InternedText(process),
                      .element_id = InternedText(element),
                      .variables = R"({"a":1})"};
    ASSERT_EQ(waits_.Wait(std::move(job), steady_ + in), WaitSet::WaitOutcome::kWaiting);
  }

  static int64_t UnixMs(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  }

  const Clock::time_point wall_ = std::chrono::system_clock::now();
  const Steady::time_point steady_ = Steady::now();
  Completions completions_;
  WaitSet waits_{completions_.Callback()};
  const ListingHolder holder_{.id = "0123456789abcdef", .host = "host-a 42"};
};

TEST_F(WaitListingTest, TheSoonestWaitsWithTheirKeysIdsAndState) {
  const ListedAt at{.wall = wall_ + 1s, .steady = steady_ + 1s};
  const auto rows = ListWaits(waits_, {}, holder_, at);
  EXPECT_EQ(Keys(rows), (std::vector<std::string>{"4", "5", "2", "1", "3", "7"}));
  ASSERT_EQ(rows.size(), 6u);
  const WaitListRow& remind = rows[3];
  EXPECT_EQ(remind.process_instance_key, "10");
  EXPECT_EQ(remind.element_instance_key, "1001");
  EXPECT_EQ(remind.wake_up_ms, UnixMs(wall_ + 30min));
  EXPECT_EQ(remind.wake_up, LocalDateTimeText(wall_ + 30min));
  EXPECT_EQ(remind.remaining_ms, UnixMs(wall_ + 30min) - UnixMs(wall_ + 1s));
  EXPECT_EQ(remind.holder, "0123456789abcdef");
  EXPECT_EQ(remind.holder_host, "host-a 42");
  EXPECT_TRUE(remind.holder_alive);
  EXPECT_EQ(remind.bpmn_process_id, "order-fulfilment");
  EXPECT_EQ(remind.element_id, "remind");
  EXPECT_EQ(remind.state, "waiting");
  // Completing jobs keep their keys, wake-up and ids, whichever way their completion began.
  for (const WaitListRow& completing : {rows[0], rows[1]}) {
    SCOPED_TRACE(completing.job_key);
    EXPECT_EQ(completing.state, "completing");
    EXPECT_EQ(completing.element_instance_key, "100" + completing.job_key);
    EXPECT_EQ(completing.process_instance_key, completing.job_key == "4" ? "30" : "10");
    EXPECT_EQ(completing.element_id, completing.job_key == "4" ? "settle" : "remind-again");
  }
  EXPECT_EQ(rows[0].wake_up_ms, UnixMs(wall_ - 1s));
  EXPECT_EQ(rows[1].remaining_ms, UnixMs(wall_ + 50ms) - UnixMs(wall_ + 1s));

  // Once a wake-up has passed and the wake-up thread has not taken the job yet: due.
  const auto later = ListWaits(waits_, {}, holder_, {.wall = wall_ + 20s, .steady = steady_ + 20s});
  ASSERT_EQ(later.size(), 6u);
  EXPECT_EQ(later[2].job_key, "2");
  EXPECT_EQ(later[2].state, "due");
  EXPECT_EQ(later[3].state, "waiting");

  // Without deadline records the holder has no id; it is still this live process.
  const auto unrecorded = ListWaits(waits_, {.limit = 1}, {.host = "host-a 42"}, at);
  ASSERT_EQ(unrecorded.size(), 1u);
  EXPECT_EQ(unrecorded[0].holder, std::nullopt);
  EXPECT_EQ(unrecorded[0].holder_host, "host-a 42");
}

TEST_F(WaitListingTest, TheFiltersNarrowTheList) {
  struct Case {
    WaitListQuery query;
    std::vector<std::string> keys;
  } cases[] = {
      {{.limit = 3}, {"4", "5", "2"}},
      {{.limit = 0}, {"4"}},
      {{.process_instance = 10}, {"5", "1", "3"}},
      {{.process_instance = 10, .limit = 2}, {"5", "1"}},
      {{.process_instance = 99}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Keys(ListWaits(waits_, c.query, holder_)), c.keys);
  }
}

TEST_F(WaitListingTest, EachWaitCountsOnceInTheFirstBucketItFits) {
  // 1m: the completing jobs 4 and 5, and job 2 (10 s); 1h: job 1; 1d: job 3; later: job 7.
  EXPECT_EQ(CountWaitsDue(waits_, steady_).counts, (std::array<uint64_t, 4>{3, 1, 1, 1}));
  // Seen 70 minutes on, job 1 is overdue and job 3 is due within the hour.
  EXPECT_EQ(CountWaitsDue(waits_, steady_ + 70min).counts, (std::array<uint64_t, 4>{4, 1, 0, 1}));
  waits_.Finish(4);
  waits_.Finish(5);
  EXPECT_TRUE(waits_.DropWait(7));
  EXPECT_EQ(CountWaitsDue(waits_, steady_).counts, (std::array<uint64_t, 4>{1, 1, 1, 0}));
}

TEST(WaitRowsJsonTest, OneArrayWithAnObjectPerLineInTheCommandsOrder) {
  EXPECT_EQ(WaitRowsJson({}), "[]\n");
  const WaitListRow row{.job_key = "1",
                        .process_instance_key = "2",
                        .element_instance_key = "3",
                        .wake_up = "2026-12-16 09:00:05",
                        .wake_up_ms = 1797382805000,
                        .remaining_ms = -5,
                        .holder_host = "h 1",
                        .bpmn_process_id = "p\"q",
                        .element_id = "e",
                        .state = "due"};
  const WaitListRow rows[] = {row, row};
  const std::string line =
      R"({"job_key":"1","process_instance_key":"2","element_instance_key":"3",)"
      R"("wake_up":"2026-12-16 09:00:05","wake_up_ms":1797382805000,"remaining_ms":-5,)"
      R"("holder":null,"holder_host":"h 1","holder_alive":true,"bpmn_process_id":"p\"q",)"
      R"("element_id":"e","state":"due"})";
  EXPECT_EQ(WaitRowsJson(rows), "[\n" + line + ",\n" + line + "\n]\n");
}

}  // namespace
}  // namespace marrick::delay
