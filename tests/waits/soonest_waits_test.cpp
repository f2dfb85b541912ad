// The heap of the N soonest: the same rows as sorting everything and taking N, whatever the
// order they come in.

#include "waits/soonest_waits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace marrick::waits {
namespace {

std::vector<int64_t> Keys(const std::vector<RecordedWait>& waits) {
  std::vector<int64_t> keys;
  for (const auto& wait : waits) keys.push_back(wait.job_key);
  return keys;
}

TEST(SoonestWaits, KeepsTheSoonestWhateverTheOrderTheyComeIn) {
  // Many waits share a wake-up, so that the job key's order of ties matters.
  std::vector<RecordedWait> all;
  for (int64_t key = 1; key <= 5000; ++key) all.push_back({.job_key = key, .wake_ms = key % 97});
  std::mt19937 random(7);
  for (size_t limit : {size_t{1}, size_t{100}, size_t{4999}, size_t{5000}, size_t{20000}}) {
    SCOPED_TRACE(limit);
    std::shuffle(all.begin(), all.end(), random);
    SoonestWaits soonest(limit);
    for (const auto& wait : all) soonest.Offer(wait);
    std::vector<RecordedWait> sorted = all;
    std::sort(sorted.begin(), sorted.end(), Sooner);
    sorted.resize(std::min(limit, sorted.size()));
    EXPECT_EQ(Keys(soonest.Take()), Keys(sorted));
    EXPECT_EQ(soonest.offered(), all.size());
    EXPECT_TRUE(soonest.Take().empty());
  }
}

// A scan may hand a record on twice; a job kept is not kept again, and the first reading
// stands.
TEST(SoonestWaits, AJobKeptIsNotKeptTwice) {
  SoonestWaits soonest(3);
  soonest.Offer({.job_key = 1, .wake_ms = 50});
  soonest.Offer({.job_key = 2, .wake_ms = 10});
  soonest.Offer({.job_key = 1, .wake_ms = 5});
  soonest.Offer({.job_key = 3, .wake_ms = 30});
  EXPECT_EQ(soonest.offered(), 3u);
  auto kept = soonest.Take();
  EXPECT_EQ(Keys(kept), (std::vector<int64_t>{2, 3, 1}));
  EXPECT_EQ(kept[2].wake_ms, 50);
}

}  // namespace
}  // namespace marrick::waits
