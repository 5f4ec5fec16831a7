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

// A thread's row list comes back with its room and without its rows; a
// larger list replaces a smaller spare, an oversized one is let go, and
// another thread never gets this thread's spare.
TEST(RowsPool, SpareListPerThread) {
  std::vector<RowT> rows = NewRows(500);
  rows.push_back({1, {}, {}});
  const RowT* storage = rows.data();
  FreeRows(rows);
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(rows.capacity(), 0u);

  std::thread([storage] {
    std::vector<RowT> other = NewRows(10);
    EXPECT_NE(other.data(), storage);
    FreeRows(other);
  }).join();

  std::vector<RowT> again = NewRows(10);
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(again.data(), storage);
  std::vector<RowT> smaller = NewRows(10);  // no spare left: a new list
  EXPECT_NE(smaller.data(), storage);
  FreeRows(again);
  FreeRows(smaller);  // smaller than the spare: not kept over it
  EXPECT_EQ(NewRows(1).data(), storage);

  std::vector<RowT> big = NewRows(1 << 17);
  const RowT* big_storage = big.data();
  FreeRows(big);
  std::vector<RowT> next = NewRows(1);
  EXPECT_NE(next.data(), big_storage);
  FreeRows(next);
}

// A range result gives its lists back when it goes, once: a moved-from
// result holds nothing, and a result assigned over gives back what it held.
TEST(RangeResult, OwnsItsPooledLists) {
  const auto filled = [] {
    RecWitchCP r;
    r.Recs = NewRecs(64);
    r.Recs.push_back({1, cross_def::Value("held"), {}});
    r.Rows = NewRows(64);
    r.Rows.push_back({1, {}, {}});
    return r;
  };
  const RecT* recs;
  const RowT* rows;
  {
    RecWitchCP r = filled();
    recs = r.Recs.data();
    rows = r.Rows.data();
  }
  RecList back = NewRecs(1);
  EXPECT_EQ(back.data(), recs);
  EXPECT_TRUE(back.empty());
  FreeRecs(back);
  std::vector<RowT> back_rows = NewRows(1);
  EXPECT_EQ(back_rows.data(), rows);
  FreeRows(back_rows);

  RecWitchCP kept = filled();
  const RecT* kept_recs = kept.Recs.data();
  {
    RecWitchCP moved = std::move(kept);
    EXPECT_EQ(moved.Recs.data(), kept_recs);
    EXPECT_TRUE(kept.Recs.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(kept.Rows.empty());  // NOLINT(bugprone-use-after-move)
    {
      RecList other = NewRecs(1);
      EXPECT_NE(other.data(), kept_recs);  // still held by `moved`
      FreeRecs(other);
    }
    RecWitchCP over = filled();
    const RecT* over_recs = over.Recs.data();
    over = std::move(moved);
    EXPECT_EQ(over.Recs.data(), kept_recs);
    RecList given = NewRecs(1);
    EXPECT_EQ(given.data(), over_recs);  // what `over` held went back
    FreeRecs(given);
  }
  RecList last = NewRecs(1);
  EXPECT_EQ(last.data(), kept_recs);
  FreeRecs(last);
}

}  // namespace
}  // namespace core
