/*
 * Checks that Wait returns at zero, that a group can be used again, and that one Done too many
 * aborts the process.
 */
#include "foundation/concurrency/wait_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace concurrency {
namespace {

TEST(WaitGroupTest, WaitReturnsAfterEveryTaskIsDone) {
  WaitGroup wg;
  wg.Wait();  // nothing counted: returns at once
  constexpr int kTasks = 8;
  std::atomic<int> finished{0};
  std::vector<std::thread> tasks;
  // Counted before the first thread starts: a Done that ran ahead of this Add would take the count
  // below zero and abort.
  wg.Add(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    tasks.emplace_back([&] {
      ++finished;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(finished, kTasks);
  for (auto& t : tasks) t.join();

  // Reusable once back at zero.
  wg.Add(1);
  std::thread late([&] { wg.Done(); });
  wg.Wait();
  late.join();
}

TEST(WaitGroupDeathTest, MoreDoneThanAddAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  WaitGroup wg;
  wg.Add(1);
  wg.Done();
  EXPECT_DEATH(wg.Done(), "negative counter");
}

}  // namespace
}  // namespace concurrency
