#include "delay/wait_table.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <unordered_map>

namespace marrick::delay {
namespace {

// Job keys as the engine makes them: a partition's number in the high bits, then a counter.
constexpr int64_t kFirstKey = 2251799813685248;

// Random inserts and erases against a map as the model, over keys drawn from a small range
// so that probe runs collide, erases shift slots back across them, and shards grow: every
// key is found exactly while the model holds it, with its own entry.
TEST(WaitTableTest, FindsEveryKeyItHoldsThroughInsertsErasesAndGrowth) {
  struct Case {
    const char* name;
    int64_t range;  // keys drawn from [kFirstKey, kFirstKey + range)
    int operations;
  };
  const Case cases[] = {{"crowded: most keys held at once", 3000, 200000},
                        {"sparse: many keys, fewer held", 200000, 300000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WaitTable table;
    std::unordered_map<int64_t, int64_t> model;  // key -> the wake-up stored with it
    std::mt19937_64 random(42);
    std::uniform_int_distribution<int64_t> pick(0, c.range - 1);
    for (int op = 0; op < c.operations; ++op) {
      const int64_t key = kFirstKey + pick(random);
      if (random() % 3 != 0) {
        auto [entry, made] = table.Insert(key);
        ASSERT_EQ(made, !model.contains(key)) << key;
        ASSERT_EQ(entry->job.key, key);
        if (made) {
          EXPECT_EQ(entry->state, WaitState::kResolving);
          entry->job.wake_ms = op;
          model[key] = op;
        }
      } else {
        table.Erase(key);
        model.erase(key);
      }
      ASSERT_EQ(table.size(), model.size());
    }
    for (int64_t i = 0; i < c.range; ++i) {
      const int64_t key = kFirstKey + i;
      const WaitEntry* entry = table.Find(key);
      auto held = model.find(key);
      ASSERT_EQ(entry != nullptr, held != model.end()) << key;
      if (entry != nullptr) EXPECT_EQ(entry->job.wake_ms, held->second) << key;
    }
  }
}

// The chunks show every entry held once, and places are used again: a table that keeps the
// same number of keys while they change holds no more memory.
TEST(WaitTableTest, ChunksShowEachEntryOnceAndPlacesAreUsedAgain) {
  WaitTable table;
  const size_t idle = table.BytesHeld();
  constexpr int64_t kHeld = 5000;
  for (int64_t i = 0; i < kHeld; ++i) table.Insert(kFirstKey + i);
  const size_t full = table.BytesHeld();
  EXPECT_GT(full, idle);
  for (int round = 1; round <= 3; ++round) {
    for (int64_t i = 0; i < kHeld; i += 2) table.Erase(kFirstKey + (round - 1) * kHeld + i);
    for (int64_t i = 0; i < kHeld; i += 2) table.Insert(kFirstKey + round * kHeld + i);
  }
  EXPECT_EQ(table.size(), static_cast<size_t>(kHeld));
  EXPECT_LE(table.BytesHeld(), full + full / 4) << "index shards may grow, the slab may not";
  std::multiset<int64_t> seen;
  for (size_t chunk = 0; chunk < table.chunks(); ++chunk) {
    for (const WaitEntry& entry : table.chunk(chunk)) {
      if (entry.state != WaitState::kFree) seen.insert(entry.job.key);
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kHeld));
  EXPECT_EQ(std::set<int64_t>(seen.begin(), seen.end()).size(), seen.size());
  for (int64_t key : seen) EXPECT_NE(table.Find(key), nullptr);
}

// An empty table gives its memory back but its first chunk, and an erased entry holds
// nothing of its job.
TEST(WaitTableTest, AnEmptyTableGivesItsMemoryBack) {
  WaitTable table;
  table.Insert(kFirstKey);
  table.Erase(kFirstKey);
  const size_t idle = table.BytesHeld();
  for (int64_t i = 0; i < 20000; ++i) {
    WaitEntry* entry = table.Insert(kFirstKey + i).first;
    entry->job.variables = std::string(100, 'v');
  }
  EXPECT_GT(table.BytesHeld(), idle * 4);
  for (int64_t i = 0; i < 20000; ++i) table.Erase(kFirstKey + i);
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.BytesHeld(), idle);
  for (size_t chunk = 0; chunk < table.chunks(); ++chunk) {
    for (const WaitEntry& entry : table.chunk(chunk)) {
      EXPECT_EQ(entry.state, WaitState::kFree);
      EXPECT_EQ(entry.job.variables.capacity(), std::string().capacity());
    }
  }
  EXPECT_EQ(table.Find(kFirstKey), nullptr);
  EXPECT_TRUE(table.Insert(kFirstKey).second);
}

}  // namespace
}  // namespace marrick::delay
