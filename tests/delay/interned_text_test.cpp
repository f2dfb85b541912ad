#include "delay/interned_text.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace marrick::delay {
namespace {

// Waits of one process share its text; the text goes with its last holder.
TEST(InternedTextTest, OneTextPerValueFreedWithItsLastHandle) {
  const size_t before = InternedText::PoolSize();
  {
    InternedText a("order-process");
    InternedText b(std::string("order-") + "process");
    InternedText other("refund-process");
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.view().data(), b.view().data()) << "one copy of the text";
    EXPECT_FALSE(a == other);
    EXPECT_EQ(a, std::string_view("order-process"));
    EXPECT_EQ(InternedText::PoolSize(), before + 2);
    InternedText copy = a;
    InternedText moved = std::move(b);
    EXPECT_TRUE(b.empty());
    a = other;
    EXPECT_EQ(a, std::string_view("refund-process"));
    EXPECT_EQ(InternedText::PoolSize(), before + 2) << "copy and moved still hold it";
    copy = InternedText();
    moved = InternedText();
    EXPECT_EQ(InternedText::PoolSize(), before + 1);
    EXPECT_EQ(fmt::format("[{}]", a), "[refund-process]");
  }
  EXPECT_EQ(InternedText::PoolSize(), before);
  EXPECT_TRUE(InternedText("").empty());
  EXPECT_EQ(InternedText::PoolSize(), before);
}

// Handles made, copied and dropped on many threads at once, the last holder of a text
// racing with a new look-up of it: every handle reads its own text, and none is left.
TEST(InternedTextTest, ThreadsRacingOnTheLastHandleLeaveThePoolEmpty) {
  const size_t before = InternedText::PoolSize();
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 20000; ++i) {
        const std::string text = "process-" + std::to_string((i + t) % 7);
        InternedText held(text);
        InternedText copy = held;
        ASSERT_EQ(copy.view(), text);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(InternedText::PoolSize(), before);
}

}  // namespace
}  // namespace marrick::delay
