// The mutex counts a thread from the moment it finds the mutex taken until it holds it.

#include "delay/counting_mutex.h"

#include <gtest/gtest.h>

#include <thread>

#include "redis/poll_until.h"

namespace marrick::delay {
namespace {

TEST(CountingMutexTest, CountsAThreadWaitingForItUntilItHoldsIt) {
  CountingMutex mutex;
  mutex.lock();
  EXPECT_FALSE(mutex.contended()) << "its holder does not count";
  bool held_by_waiter = false;
  std::thread waiter([&] {
    std::lock_guard lock(mutex);
    held_by_waiter = true;
  });
  EXPECT_TRUE(testing::PollUntil([&] { return mutex.contended(); }));
  mutex.unlock();
  waiter.join();
  EXPECT_TRUE(held_by_waiter);
  EXPECT_FALSE(mutex.contended());
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

}  // namespace
}  // namespace marrick::delay
