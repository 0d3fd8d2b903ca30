// The lock of the public calls: one holder at a time, and a waiter that has
// waited its patience is given the lock before its releaser can take it back.
#include <time.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/fair_lock.h"

namespace qel {
namespace {

void sleepMillis(long millis) {
  struct timespec t = {millis / 1000, (millis % 1000) * 1000000};
  nanosleep(&t, nullptr);
}

TEST(FairLock, OneHolderAtATime) {
  static FairLock lock;
  long counter = 0;
  int inside = 0;
  bool overlapped = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        FairLockGuard guard(lock);
        overlapped = overlapped || ++inside != 1;
        ++counter;
        --inside;
      }
    });
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(counter, 8 * 2000);
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(lock.waiting(), 0);
}

// A releaser that takes the lock again at once, as a thread calling in a
// loop does, goes after the thread that has waited past its patience; the
// threads behind that one come in the order they came.
TEST(FairLock, LongestWaiterIsGivenTheLock) {
  static FairLock lock;
  std::string order;
  lock.lock();
  std::vector<std::thread> waiters;
  for (char name : {'a', 'b', 'c'}) {
    waiters.emplace_back([&, name] {
      FairLockGuard guard(lock);
      order += name;
    });
    // Each queues before the next starts.
    for (int i = 0; i < 5000 && lock.waiting() < static_cast<int>(waiters.size()); ++i) sleepMillis(1);
  }
  ASSERT_EQ(lock.waiting(), 3);
  // Past the first waiter's patience.
  sleepMillis(FairLock::kPatienceNanos / 1000000 + 5);
  lock.unlock();
  {
    FairLockGuard again(lock);
    order += 'r';
  }
  for (std::thread &t : waiters) t.join();
  EXPECT_EQ(order.substr(0, 1), "a") << order;
  EXPECT_EQ(order.find('b') < order.find('c'), true) << order;
  EXPECT_EQ(lock.waiting(), 0);
}

}  // namespace
}  // namespace qel
