#include "core/block_index/block_times.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <random>
#include <vector>

namespace core {
namespace {

using Item = BlockTimesT::Item;

std::vector<int64_t> Found(const BlockTimesT& l, int64_t t) {
  std::array<int64_t, 3> out{};
  const size_t n = l.Find(t, out);
  return {out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)};
}

TEST(BlockTimes, FindsTheLatestItemsThatStartByTheTime) {
  BlockTimesT l;
  for (int64_t k = 1; k <= 5; ++k) l.Append(k * 10, k * 100);
  struct Case {
    int64_t t;
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {9, {}},                 // before the first
      {10, {100}},             // at the first
      {15, {100}},             // between
      {30, {300, 200, 100}},   // at one, the latest first
      {49, {400, 300, 200}},   // just before one
      {50, {500, 400, 300}},   // at the last
      {1000, {500, 400, 300}}  // after the last
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(Found(l, c.t), c.want);
  }
}

// Every change against a plain sorted list, on random sequences: what
// retention (first item), splits (middle), deletions (any) and the changes
// of a block's first time do.
TEST(BlockTimes, ChangesKeepTheListSortedAndWhole) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rnd(seed);
    BlockTimesT l;
    std::vector<Item> want;
    int64_t next_at = 1;
    int64_t next_time = 1000;
    for (int step = 0; step < 400; ++step) {
      const uint32_t op = rnd() % 10;
      if (op < 5 || want.empty()) {  // a roll-over
        next_time += 10;
        l.Append(next_time, next_at);
        want.push_back({next_time, next_at++});
      } else if (op == 5) {  // retention takes the first
        l.Erase(want.front().time, want.front().at);
        want.erase(want.begin());
      } else if (op == 6 && want.size() >= 2) {  // a split between two
        const size_t i = rnd() % (want.size() - 1);
        const int64_t gap = want[i + 1].time - want[i].time;
        if (gap < 2) continue;
        const Item x{want[i].time + 1 + static_cast<int64_t>(rnd() % (gap - 1)), next_at++};
        l.Put(x.time, x.at);
        want.insert(want.begin() + static_cast<std::ptrdiff_t>(i) + 1, x);
      } else if (op == 7) {  // a deletion anywhere
        const size_t i = rnd() % want.size();
        l.Erase(want[i].time, want[i].at);
        want.erase(want.begin() + static_cast<std::ptrdiff_t>(i));
      } else if (op == 8) {  // rows in or out at a block's front
        const size_t i = rnd() % want.size();
        const int64_t lo = i == 0 ? want[i].time - 5 : want[i - 1].time + 1;
        const int64_t hi = i + 1 == want.size() ? want[i].time + 5 : want[i + 1].time - 1;
        if (lo > hi) continue;
        want[i].time = lo + static_cast<int64_t>(rnd() % static_cast<uint32_t>(hi - lo + 1));
        l.Retime(want[i].time, want[i].at);
      } else {  // a block that is not listed changes nothing
        l.Erase(std::numeric_limits<int64_t>::max(), 999999);
        l.Retime(next_time + 3, 999999);
      }
      ASSERT_EQ(l.Items(), want) << "step " << step << " op " << op;
    }
  }
}

// A fill walks a chain that moves on meanwhile: what changed since it began
// is made again on what it found.
TEST(BlockTimes, FillTakesTheChangesMadeWhileItRan) {
  BlockTimesT l;
  EXPECT_FALSE(l.Complete());
  l.Append(70, 7);  // a roll-over after the open, before the fill
  ASSERT_TRUE(l.BeginFill());
  EXPECT_FALSE(l.BeginFill()) << "one fill at a time";
  // While the fill walks: retention takes the first block, a split puts
  // one in, the chain grows at its end, a deletion takes one.
  l.Erase(10, 1);
  l.Put(35, 8);
  l.Append(80, 9);
  l.Erase(50, 5);
  // What the walk saw: blocks 1 to 7, some before and some after a change.
  l.Publish({{10, 1}, {20, 2}, {30, 3}, {40, 4}, {50, 5}, {60, 6}, {70, 7}});
  EXPECT_TRUE(l.Complete());
  const std::vector<Item> want{{20, 2}, {30, 3}, {35, 8}, {40, 4}, {60, 6}, {70, 7}, {80, 9}};
  EXPECT_EQ(l.Items(), want);
  EXPECT_TRUE(l.BeginFill());
  l.AbandonFill();
  EXPECT_EQ(l.Items(), want) << "an abandoned fill changes nothing";
}

TEST(BlockTimes, RetentionAtEveryRollOverKeepsTheNewest) {
  BlockTimesT l;
  for (int64_t k = 0; k < 10000; ++k) {
    l.Append(k, k + 1);
    if (k >= 100) l.Erase(k - 100, k - 99);
  }
  const std::vector<Item> items = l.Items();
  ASSERT_EQ(items.size(), 100u);
  EXPECT_EQ(items.front(), (Item{9900, 9901}));
  EXPECT_EQ(Found(l, 9899), std::vector<int64_t>{});
  EXPECT_EQ(Found(l, 9950), (std::vector<int64_t>{9951, 9950, 9949}));
}

}  // namespace
}  // namespace core
