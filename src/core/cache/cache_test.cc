/*
 * Tests the block summary conversion and the LRU cache, mostly by comparing recency order. Order
 * reads the list from both ends, so a link broken in one direction shows up even when the other
 * looks right. The early tests fix single rules for eviction, removal, skipping and resizing. A
 * long random run then compares the cache with a simple list model, and a threaded run checks that
 * the list and the map still agree afterwards.
 */
#include "core/cache/cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/cust_error/errors.h"

namespace core {
namespace {

using Keys = std::vector<int64_t>;

// The fields derive from the key, so a value returned for the wrong key compares unequal. The tag
// tells a replaced value from the original.
IndexItemT Item(int64_t key, int64_t tag = 0) { return IndexItemT{7, key, key + 1, tag, tag + 1}; }

void PutAll(UniCacheT& c, std::initializer_list<int64_t> keys) {
  for (int64_t k : keys) c.Put(k, Item(k));
}

// The recency list read from both ends must agree.
Keys Order(const UniCacheT& c) {
  Keys forward = c.Keys();
  Keys backward = c.KeysLeastRecentFirst();
  std::reverse(backward.begin(), backward.end());
  EXPECT_EQ(forward, backward) << "links broken";
  return forward;
}

TEST(IndexItem, FromBlock) {
  struct Case {
    const char* name;
    bool blob;
    int64_t next, min, max;
    IndexItemT want;
  } cases[] = {
      {"row", false, 8100, 10, 20, {3, 4050, 8100, 10, 20}},
      {"row last", false, -1, 10, 20, {3, 4050, -1, 10, 20}},
      // A blob block's Max is the block after its record; Min the record's time.
      {"blob", true, 8100, 10, 12150, {3, 4050, 12150, 10, 10}},
      {"blob last", true, -1, 10, 12150, {3, 4050, -1, 10, 10}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IndexItemT::FromBlock(3, 4050, c.blob, c.next, c.min, c.max), c.want) << c.name;
  }
}

TEST(UniCache, SizeFromSettings) {
  struct Case {
    int64_t setting, size;
  } cases[] = {{0, 10}, {-1, 10}, {INT64_MIN, 10}, {1, 1}, {3, 3}, {500, 500}};
  for (const auto& c : cases) {
    UniCacheT cache(c.setting, true);
    EXPECT_EQ(cache.Size(), c.size) << c.setting;
  }
  // The default capacity really holds its entries.
  UniCacheT cache(-5, true);
  // Eleven puts into ten places push out key 1 alone.
  for (int64_t k = 1; k <= 11; ++k) cache.Put(k, Item(k));
  EXPECT_EQ(cache.Len(), 10);
  EXPECT_FALSE(cache.Get(1));
  EXPECT_TRUE(cache.Get(2));
}

TEST(UniCache, EvictsLeastRecent) {
  UniCacheT c(2, true);
  PutAll(c, {1, 2, 3});
  EXPECT_FALSE(c.Get(1));
  EXPECT_EQ(c.Get(2), Item(2));
  EXPECT_EQ(c.Get(3), Item(3));
  // Reads count as use: this one leaves the order 2, 3, so the next put evicts 3 although it was
  // stored after 2.
  EXPECT_EQ(c.Get(2), Item(2));
  c.Put(4, Item(4));
  EXPECT_FALSE(c.Get(3));
  EXPECT_EQ(Order(c), (Keys{4, 2}));
}

TEST(UniCache, PutOfPresentKeyReplacesAndRefreshesRecency) {
  UniCacheT c(3, true);
  PutAll(c, {1, 2, 3});
  // The cache is full, yet replacing a present key evicts nothing.
  c.Put(1, Item(1, 99));
  EXPECT_EQ(Order(c), (Keys{1, 3, 2}));
  c.Put(4, Item(4));  // 2 is now the least recent
  EXPECT_EQ(Order(c), (Keys{4, 1, 3}));
  EXPECT_EQ(c.Get(1), Item(1, 99));
}

TEST(UniCache, RemoveThenPut) {
  struct Case {
    const char* name;
    int64_t removed;
    Keys after_remove;  // most recent first
    Keys after_fill;    // after putting 4, 5 and 6
  } cases[] = {
      // The new key takes the freed slot as the most recent; the others keep
      // their order and leave least recent first.
      {"most recent", 3, {2, 1}, {6, 5, 4}},
      {"middle", 2, {3, 1}, {6, 5, 4}},
      {"least recent", 1, {3, 2}, {6, 5, 4}},
  };
  for (const auto& c : cases) {
    UniCacheT cache(3, true);
    PutAll(cache, {1, 2, 3});
    EXPECT_TRUE(cache.Remove(c.removed)) << c.name;
    EXPECT_FALSE(cache.Remove(c.removed)) << c.name;
    EXPECT_EQ(Order(cache), c.after_remove) << c.name;
    cache.Put(4, Item(4));
    Keys want = c.after_remove;
    want.insert(want.begin(), 4);
    EXPECT_EQ(Order(cache), want) << c.name;
    // Full now: each put evicts the least recent of the remaining entries.
    cache.Put(5, Item(5));
    // A miss doesn't change the order, so this check doesn't disturb the final comparison.
    EXPECT_FALSE(cache.Get(c.after_remove.back())) << c.name;
    cache.Put(6, Item(6));
    EXPECT_EQ(Order(cache), c.after_fill) << c.name;
  }
}

TEST(UniCache, RemoveEveryEntryEmptiesTheList) {
  UniCacheT c(3, true);
  PutAll(c, {1, 2});
  EXPECT_TRUE(c.Remove(1));
  EXPECT_TRUE(c.Remove(2));
  EXPECT_EQ(Order(c), Keys{});
  EXPECT_EQ(c.Len(), 0);
  // Keys 5 and 6 reuse the two holes, 7 takes a new slot and 8 evicts 5. This works only if the
  // removals reset both ends of the list.
  PutAll(c, {5, 6, 7, 8});
  EXPECT_EQ(Order(c), (Keys{8, 7, 6}));
}

TEST(UniCache, SkipUseMissesButPutAndRemoveWork) {
  UniCacheT c(5, false);
  EXPECT_TRUE(c.SkipUse());
  // Put ignores the skip flag, so the entry is there once skipping is switched off.
  c.Put(1, Item(1));
  EXPECT_FALSE(c.Get(1));
  EXPECT_EQ(c.Len(), 1);
  c.SetSkipUse(false);
  EXPECT_EQ(c.Get(1), Item(1));
  c.SetSkipUse(true);
  EXPECT_TRUE(c.Remove(1));
  EXPECT_EQ(c.Len(), 0);
}

TEST(UniCache, RefreshKeepsEntriesInStepEvenWhileSkipped) {
  UniCacheT c(3, true);
  PutAll(c, {1, 2, 3});
  c.SetSkipUse(true);
  EXPECT_TRUE(c.Refresh(1, Item(1, 5)));
  EXPECT_FALSE(c.Refresh(9, Item(9)));
  EXPECT_EQ(c.Len(), 3);  // an absent key is not added
  c.SetSkipUse(false);
  // The order is checked before the Get below, which would itself move key 1 to the front.
  EXPECT_EQ(Order(c), (Keys{3, 2, 1}));  // recency untouched
  EXPECT_EQ(c.Get(1), Item(1, 5));
}

TEST(UniCache, ResizeRefusesSmallSizes) {
  UniCacheT c(20, true);
  PutAll(c, {1, 2, 3});
  // 10 is the largest refused size. A refusal must leave both capacity and entries as they were.
  for (int64_t size : {10, 1, 0, -4}) {
    EXPECT_TRUE(c.Resize(size) == cust_error::BaseIncorrectIndexCacheSize) << size;
  }
  EXPECT_EQ(c.Size(), 20);
  EXPECT_EQ(Order(c), (Keys{3, 2, 1}));
  // The present size is accepted without an error and without a rebuild.
  EXPECT_FALSE(c.Resize(20));
}

TEST(UniCache, ShrinkKeepsMostRecent) {
  UniCacheT c(300, true);
  for (int64_t k = 1; k <= 300; ++k) c.Put(k, Item(k));
  // Holes from removals must not survive the rebuild.
  for (int64_t k : {300, 150, 250}) c.Remove(k);
  // Holes are reused last freed first, so 301 lands in the slot 250 had, far from the other recent
  // entries.
  c.Put(301, Item(301));
  ASSERT_FALSE(c.Resize(100));
  EXPECT_EQ(c.Size(), 100);
  EXPECT_EQ(c.Len(), 100);
  Keys want = {301, 299};
  // Starting from 301 and 299, the remaining 98 keys run from 298 down to 200, leaving out the
  // removed 250.
  for (int64_t k = 298; static_cast<int64_t>(want.size()) < 100; --k) {
    if (k != 250) want.push_back(k);
  }
  EXPECT_EQ(Order(c), want);
  for (int64_t k : want) EXPECT_EQ(c.Get(k), Item(k)) << k;
  // Key 199 was present before the shrink and is the first one beyond the new limit.
  EXPECT_FALSE(c.Get(want.back() - 1));
  // Full at the new size: the next put evicts the least recent kept entry.
  c.Put(1000, Item(1000));
  EXPECT_EQ(c.Len(), 100);
}

TEST(UniCache, GrowKeepsEntriesAndAddsRoom) {
  // After growing from 11 to 13, keys 12 and 13 fit without eviction. Key 14 is the first to push
  // one out.
  UniCacheT c(11, true);
  for (int64_t k = 1; k <= 11; ++k) c.Put(k, Item(k));
  ASSERT_FALSE(c.Resize(13));
  PutAll(c, {12, 13});
  EXPECT_EQ(c.Len(), 13);
  c.Put(14, Item(14));
  EXPECT_FALSE(c.Get(1));
  EXPECT_TRUE(c.Get(2));
}

TEST(UniCache, ShrinkOfEmptyCacheStaysEmpty) {
  UniCacheT c(50, true);
  // The rebuild of an empty list must leave both ends at -1, or the puts below would link to a
  // slot that doesn't exist.
  ASSERT_FALSE(c.Resize(20));
  EXPECT_EQ(Order(c), Keys{});
  PutAll(c, {4, 5});
  EXPECT_EQ(Order(c), (Keys{5, 4}));
}

// Against a plain list model of the same LRU rules.
TEST(UniCache, MatchesModelUnderRandomOperations) {
  // The fixed seed repeats the same sequence, so a failing operation number can be reproduced.
  std::mt19937_64 rng(77);
  UniCacheT c(12, true);
  int64_t size = 12;
  bool skip = false;
  std::list<std::pair<int64_t, IndexItemT>> model;  // most recent first
  auto find = [&](int64_t k) {
    return std::find_if(model.begin(), model.end(), [k](const auto& e) { return e.first == k; });
  };
  for (int i = 0; i < 50000; ++i) {
    // Forty keys, -5 to 34, exceed each accepted capacity (at most 34), so hits, misses and
    // evictions all occur.
    const int64_t k = static_cast<int64_t>(rng() % 40) - 5;  // key 0 and negatives too
    const IndexItemT item = Item(k, static_cast<int64_t>(rng() % 1000));
    switch (rng() % 10) {
      case 0:
      case 1:
      case 2: {
        const auto got = c.Get(k);
        auto it = find(k);
        if (skip || it == model.end()) {
          ASSERT_FALSE(got) << i;
        } else {
          ASSERT_EQ(got, it->second) << i;
          // A hit moves the model's node to the front, as Get does. The skipped branch leaves the
          // order alone.
          model.splice(model.begin(), model, it);
        }
        break;
      }
      case 3:
      case 4:
      case 5: {
        c.Put(k, item);
        auto it = find(k);
        if (it != model.end()) model.erase(it);
        model.emplace_front(k, item);
        // One put adds at most one entry, so a single pop restores the limit.
        if (static_cast<int64_t>(model.size()) > size) model.pop_back();
        break;
      }
      case 6: {
        auto it = find(k);
        ASSERT_EQ(c.Remove(k), it != model.end()) << i;
        if (it != model.end()) model.erase(it);
        break;
      }
      case 7: {
        auto it = find(k);
        ASSERT_EQ(c.Refresh(k, item), it != model.end()) << i;
        // Only the value changes, without a splice, because Refresh doesn't count as use.
        if (it != model.end()) it->second = item;
        break;
      }
      case 8: {
        // Sizes run from 5 to 34, so both refused and accepted resizes are tried.
        const int64_t n = static_cast<int64_t>(rng() % 30) + 5;
        const auto err = c.Resize(n);
        ASSERT_EQ(static_cast<bool>(err), n <= 10) << i;
        if (!err) {
          size = n;
          while (static_cast<int64_t>(model.size()) > size) model.pop_back();
        }
        break;
      }
      case 9:
        // The extra draw makes toggles rare, so each mode lasts long enough for reads to be
        // compared in it.
        if (rng() % 8 == 0) {
          skip = !skip;
          c.SetSkipUse(skip);
        }
        break;
    }
    Keys want;
    for (const auto& e : model) want.push_back(e.first);
    // Comparing after each operation stops the run at the first one that breaks the order.
    ASSERT_EQ(Order(c), want) << "op " << i;
  }
}

TEST(UniCache, ConcurrentUseKeepsTheListWhole) {
  UniCacheT c(16, true);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while earlier threads may still be
    // starting.
    threads.emplace_back([&c, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < 20000; ++i) {
        const int64_t k = rng() % 40;
        switch (rng() % 5) {
          case 0:
            c.Remove(k);
            break;
          case 1:
            c.Get(k);
            break;
          case 2:
            // Rebuilds are kept rare, with sizes from 11 to 30, so the other operations mostly run
            // between them.
            if (i % 1000 == 0) (void)c.Resize(11 + rng() % 20);
            break;
          default:
            c.Put(k, Item(k));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  const Keys keys = Order(c);
  // The walk counts linked entries and Len counts map entries. A difference means a key was lost
  // from one of them.
  EXPECT_EQ(static_cast<int64_t>(keys.size()), c.Len());
  EXPECT_LE(c.Len(), c.Size());
  // keys is a copy, so the reordering done by these reads doesn't affect the loop.
  for (int64_t k : keys) EXPECT_EQ(c.Get(k), Item(k));
}

}  // namespace
}  // namespace core
