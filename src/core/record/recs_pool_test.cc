#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/record/record.h"

namespace core {
namespace {

TEST(RecsPool, FreedListComesBackEmptyWithItsStorage) {
  RecList list = NewRecs(777);
  EXPECT_TRUE(list.empty());
  EXPECT_GE(list.capacity(), 777u);
  list.push_back({1, cross_def::Value("held"), {}});
  const RecT* storage = list.data();
  FreeRecs(list);
  // The caller's handle no longer reaches the pooled storage.
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.capacity(), 0u);

  RecList again = NewRecs(1);
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(again.data(), storage);
  EXPECT_GE(again.capacity(), 777u);
  FreeRecs(again);
}

TEST(RecsPool, OversizedListIsNotKept) {
  RecList big = NewRecs(1 << 17);
  const RecT* storage = big.data();
  FreeRecs(big);
  RecList next = NewRecs(1);
  EXPECT_NE(next.data(), storage);
  EXPECT_LT(next.capacity(), size_t{1} << 17);
  FreeRecs(next);
}

TEST(RecsPool, ConcurrentUse) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 2000; ++i) {
        RecList l = NewRecs(100);
        EXPECT_TRUE(l.empty());
        l.push_back({t * 10000 + i, cross_def::Value(int64_t{i}), {}});
        FreeRecs(l);
      }
    });
  }
  for (std::thread& th : threads) th.join();
}

}  // namespace
}  // namespace core
