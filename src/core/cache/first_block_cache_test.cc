/*
 * Tests the per-series first-block cache through its public calls, using SlotCount to see whether
 * slots are reused. The first tests cover replacement, reuse after deletion and unknown ids. The
 * last two store more ids than the map's starting size and run several threads on separate id
 * ranges.
 */
#include "core/cache/first_block_cache.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "foundation/cust_error/errors.h"

namespace core {
namespace {

TEST(FirstBlockCache, StoreReplacesInOneSlot) {
  FirstBlockCacheT c;
  EXPECT_FALSE(c.Lookup(5));
  c.Store(5, {10, 20, 4050});
  c.Store(5, {10, 30, 4050});
  EXPECT_EQ(c.SlotCount(), 1);
  EXPECT_EQ(c.Lookup(5), (FirstBlockInfoT{10, 30, 4050}));
}

TEST(FirstBlockCache, DeleteFreesTheSlotForAnotherSeries) {
  FirstBlockCacheT c;
  c.Store(1, {1, 2, 3});
  c.Store(2, {4, 5, 6});
  c.Store(3, {7, 8, 9});
  ASSERT_FALSE(c.Delete(2));
  ASSERT_FALSE(c.Delete(1));
  EXPECT_FALSE(c.Lookup(2));
  // Two freed slots: both are reused before a new one is made.
  c.Store(4, {10, 11, 12});
  c.Store(5, {13, 14, 15});
  // Five series have been stored, but the two freed slots took 4 and 5, so the vector still has
  // three.
  EXPECT_EQ(c.SlotCount(), 3);
  c.Store(6, {16, 17, 18});
  EXPECT_EQ(c.SlotCount(), 4);
  EXPECT_EQ(c.Lookup(3), (FirstBlockInfoT{7, 8, 9}));
  EXPECT_EQ(c.Lookup(4), (FirstBlockInfoT{10, 11, 12}));
  EXPECT_EQ(c.Lookup(5), (FirstBlockInfoT{13, 14, 15}));
  EXPECT_EQ(c.Lookup(6), (FirstBlockInfoT{16, 17, 18}));
}

TEST(FirstBlockCache, DeleteOfUnknownSeries) {
  FirstBlockCacheT c;
  for (int64_t id : {0, 7, -1}) {
    const auto err = c.Delete(id);
    EXPECT_TRUE(err == cust_error::IncorrectSeriesNotFound) << id;
    // The numeric code is checked as well as the entry, so changing the number fails here.
    EXPECT_EQ(err.Code(), 11035);
  }
  c.Store(7, {});
  ASSERT_FALSE(c.Delete(7));
  EXPECT_TRUE(c.Delete(7) == cust_error::IncorrectSeriesNotFound);  // only once
  // The deleted series' slot still counts, because SlotCount includes free slots.
  EXPECT_EQ(c.SlotCount(), 1);
}

TEST(FirstBlockCache, SeriesIdZeroAndManySeries) {
  FirstBlockCacheT c;
  // More series than the id map was sized for; id 0 is a real id.
  for (int64_t id = 0; id < 3000; ++id) c.Store(id, {id, id + 1, id * 4050});
  // Removing the even ids checks that deletions in a grown map leave the odd ids reachable.
  for (int64_t id = 0; id < 3000; id += 2) ASSERT_FALSE(c.Delete(id));
  for (int64_t id = 0; id < 3000; ++id) {
    if (id % 2 == 0) {
      EXPECT_FALSE(c.Lookup(id)) << id;
    } else {
      EXPECT_EQ(c.Lookup(id), (FirstBlockInfoT{id, id + 1, id * 4050})) << id;
    }
  }
}

TEST(FirstBlockCache, StoreDeleteAndLookupFromSeveralThreads) {
  FirstBlockCacheT c;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&c, t] {
      for (int64_t i = 0; i < 5000; ++i) {
        // Each thread cycles through 50 ids of its own, and the factor 100000 keeps the ranges
        // apart.
        const int64_t id = t * 100000 + i % 50;
        c.Store(id, {id, id, id});
        // Only this thread touches its own ids.
        EXPECT_EQ(c.Lookup(id), (FirstBlockInfoT{id, id, id}));
        if (i % 3 == 0) (void)c.Delete(id);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Four threads with 50 ids each have at most 200 live entries. A new slot is made only when none
  // is free, so the total can't pass 200 despite the repeated deletes.
  EXPECT_LE(c.SlotCount(), 200);
}

}  // namespace
}  // namespace core
