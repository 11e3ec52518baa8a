// A level's lock alone: one holder at a time, however many threads spin or
// sleep for it, and a try that fails while another holds it.
//
// Test labels: concurrency
#include "labyrinth/level_mutex.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// More threads than CPUs, so that some of them sleep while others spin, and
// a count that only one holder at a time keeps right.
TEST(LevelMutex, OneHolderAtATimeWhetherWaitersSpinOrSleep) {
  labyrinth::level_mutex lock;
  long count = 0;
  int inside = 0;
  std::atomic<bool> overlapped{false};
  const unsigned threads = 4 * std::max(2u, std::thread::hardware_concurrency());
  constexpr int kRounds = 2000;
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int k = 0; k < kRounds; ++k) {
        std::lock_guard hold(lock);
        if (++inside != 1) overlapped = true;
        ++count;
        // A hold long enough that others spin out and sleep now and then.
        if (k % 100 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
        --inside;
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(count, static_cast<long>(threads) * kRounds);
}

TEST(LevelMutex, TryLockFailsWhileAnotherThreadHoldsIt) {
  labyrinth::level_mutex lock;
  lock.lock();
  bool got = true;
  std::thread([&] { got = lock.try_lock(); }).join();
  EXPECT_FALSE(got);
  lock.unlock();
  std::thread([&] {
    got = lock.try_lock();
    if (got) lock.unlock();
  }).join();
  EXPECT_TRUE(got);
}

}  // namespace
