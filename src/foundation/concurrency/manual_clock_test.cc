/*
 * Drives a hand-moved clock from tests without real sleeping. Threads block on the clock, the test
 * waits until they are registered, moves the time or notifies, and checks who woke.
 * WaitForSleepers has to come before Advance: a thread that began its sleep later would count from
 * the moved time and stay blocked.
 */
#include "foundation/concurrency/manual_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace concurrency {
namespace {

using std::chrono::milliseconds;

TEST(ManualClockTest, NowMovesOnlyByHand) {
  ManualClock clock;
  const auto t0 = clock.Now();
  EXPECT_EQ(clock.Now(), t0);
  clock.Advance(milliseconds(250));
  EXPECT_EQ(clock.Now() - t0, milliseconds(250));
  clock.Set(t0 + milliseconds(1000));
  EXPECT_EQ(clock.Now(), t0 + milliseconds(1000));
}

TEST(ManualClockTest, SleeperWakesOnlyWhenItsTimeHasCome) {
  ManualClock clock;
  std::atomic<bool> woke{false};
  std::thread t([&] {
    clock.SleepFor(milliseconds(100));
    woke = true;
  });
  clock.WaitForSleepers(1);
  // 99 of the 100 ms have passed, so the sleeper stays registered; 1 ms more reaches its wake time
  // exactly, which counts as due.
  clock.Advance(milliseconds(99));
  EXPECT_EQ(clock.Sleepers(), 1u);
  EXPECT_FALSE(woke);
  clock.Advance(milliseconds(1));
  t.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.Sleepers(), 0u);
}

TEST(ManualClockTest, AdvanceWakesOnlyTheDueSleepers) {
  ManualClock clock;
  std::atomic<int> woke{0};
  std::vector<std::thread> threads;
  for (int ms : {10, 20, 30}) {
    threads.emplace_back([&, ms] {
      clock.SleepFor(milliseconds(ms));
      ++woke;
    });
  }
  clock.WaitForSleepers(3);
  clock.Advance(milliseconds(20));
  // At 20 ms the sleepers of 10 and 20 are due. Joining the third thread here would hang.
  threads[0].join();
  threads[1].join();
  EXPECT_EQ(woke, 2);
  EXPECT_EQ(clock.Sleepers(), 1u);
  clock.Advance(milliseconds(10));
  threads[2].join();
  EXPECT_EQ(woke, 3);
}

TEST(ManualClockTest, NonPositiveSleepReturnsAtOnce) {
  ManualClock clock;
  clock.SleepFor(milliseconds(0));
  clock.SleepFor(milliseconds(-5));
  EXPECT_EQ(clock.Sleepers(), 0u);
}

TEST(ManualClockTest, WaitUntilReturnsWhenNotifiedBeforeItsTime) {
  ManualClock clock;
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  std::thread t([&] {
    std::unique_lock<std::mutex> lk(mu);
    while (!ready) clock.WaitUntil(cv, lk, clock.Now() + std::chrono::hours(1));
  });
  clock.WaitForSleepers(1);
  {
    // Changed under mu, so the waiter cannot test the flag and then miss the notify.
    std::lock_guard<std::mutex> lk(mu);
    ready = true;
  }
  cv.notify_all();
  t.join();
  EXPECT_EQ(clock.Sleepers(), 0u);  // the early leaver unregistered itself
}

}  // namespace
}  // namespace concurrency
