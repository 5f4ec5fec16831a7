/*
 * Tests the cache's recency order, eviction and slot reuse, first with short scripted sequences
 * and then with a long random run against a list model. Most checks read the order back through
 * Keys, which does not itself change recency, whereas Get moves the entry it finds to the head.
 */
#include "cobaltine/cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace cobaltine {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Runs "P k", "G k" and "R k" (put, get, remove) on a cache of three slots.
std::vector<std::string> RunOps(CacheT<int>& c, const std::string& ops) {
  std::istringstream in(ops);
  std::string op, key;
  int value = 0;
  while (in >> op >> key) {
    // Only puts advance the counter, so "P a P b" stores 1 under a and 2 under b;
    // UpdateChangesOnlyPresentEntries relies on these values.
    if (op == "P") c.Put(key, ++value);
    if (op == "G") c.Get(key);
    if (op == "R") c.Remove(key);
  }
  return c.Keys();
}

struct OrderCase {
  const char* name;
  const char* ops;
  std::vector<std::string> mru;  // most recently used first
};

// Each script runs on three slots. In "P a P b P c R c P d P e", removing c leaves b, a; d takes
// the freed slot, giving d, b, a; the cache is then full, so e evicts a and leaves e, d, b.
TEST(CacheTest, EvictionOrder) {
  const OrderCase cases[] = {
      {"overflow evicts the first put", "P a P b P c P d", {"d", "c", "b"}},
      {"a read entry survives", "P a P b P c G a P d", {"d", "a", "c"}},
      {"put of a present key evicts nothing", "P a P b P c P a P d", {"d", "a", "c"}},
      {"removed head, new key is head", "P a P b P c R c P d P e", {"e", "d", "b"}},
      {"removed tail, its neighbour goes next", "P a P b P c R a P d P e", {"e", "d", "c"}},
      {"removed middle keeps the order", "P a P b P c R b P d P e", {"e", "d", "c"}},
      {"only entry removed, then reused", "P a R a P b", {"b"}},
      {"everything removed", "P a P b R a R b", {}},
      {"missing keys change nothing", "P a G x R x", {"a"}},
  };
  for (const OrderCase& tc : cases) {
    CacheT<int> c(3);
    EXPECT_THAT(RunOps(c, tc.ops), ElementsAreArray(tc.mru)) << tc.name;
    EXPECT_EQ(c.Len(), static_cast<int>(tc.mru.size())) << tc.name;
  }
}

TEST(CacheTest, FullSizeEvictsLeastRecentlyUsed) {
  for (bool read_first : {false, true}) {
    CacheT<int> c;
    for (int i = 0; i < kCacheSize; ++i) c.Put("k" + std::to_string(i), i);
    // k0 is the oldest entry and would be evicted next. Reading it moves it to the head and makes
    // k1 the tail, so the put below evicts k1 instead.
    if (read_first) {
      EXPECT_EQ(c.Get("k0"), 0);
    }
    c.Put("new", -1);
    EXPECT_EQ(c.Len(), kCacheSize);
    EXPECT_EQ(c.Get("k0").has_value(), read_first);
    EXPECT_EQ(c.Get("k1").has_value(), !read_first);
    EXPECT_EQ(c.Get("new"), -1);
  }
}

TEST(CacheTest, PutReplacesValue) {
  CacheT<int> c(3);
  c.Put("a", 1);
  c.Put("a", 2);
  EXPECT_EQ(c.Get("a"), 2);
  EXPECT_EQ(c.Len(), 1);
}

// Puts of a, b and c fill slots 0, 1 and 2. The removals leave 0 and then 2 on the free stack, so
// d pops 2 and e pops 0; with the stack empty and three entries held, f gets the unused slot 3.
TEST(CacheTest, FreedSlotsAreReusedLastFreedFirst) {
  CacheT<int> c(5);
  RunOps(c, "P a P b P c");
  c.Remove("a");  // slot 0
  c.Remove("c");  // slot 2
  c.Put("d", 0);
  c.Put("e", 0);
  c.Put("f", 0);
  EXPECT_EQ(c.SlotOf("d"), 2);
  EXPECT_EQ(c.SlotOf("e"), 0);
  EXPECT_EQ(c.SlotOf("f"), 3);
}

TEST(CacheTest, RemoveAllInDropsByPlainPrefix) {
  CacheT<int> c(10);
  for (const char* k :
       {"/r/grp/a", "/r/grp/a/.g1", "/r/grp/a/.g1/7", "/r/grp/ab", "/r/grp/b", "/r/grp/b/x"}) {
    c.Put(k, 0);
  }
  // The four include /r/grp/ab, which merely shares the leading characters and is not below
  // /r/grp/a.
  EXPECT_EQ(c.RemoveAllIn("/r/grp/a"), 4);
  EXPECT_THAT(c.Keys(), ElementsAre("/r/grp/b/x", "/r/grp/b"));
  EXPECT_EQ(c.RemoveAllIn("/r/none"), 0);
  // Every key begins with the empty prefix, so this clears the two that are left.
  EXPECT_EQ(c.RemoveAllIn(""), 2);
  EXPECT_THAT(c.Keys(), IsEmpty());
}

TEST(CacheTest, UpdateChangesOnlyPresentEntries) {
  CacheT<int> c(3);
  RunOps(c, "P a P b");
  EXPECT_FALSE(c.Update("x", [](const int& v) { return std::optional<int>(v + 1); }));
  EXPECT_FALSE(c.Get("x").has_value());
  EXPECT_TRUE(c.Update("a", [](const int& v) { return std::optional<int>(v + 10); }));
  EXPECT_EQ(c.Get("a"), 11);
  // A callback that returns nullopt makes Update report false, as for an absent key, and the value
  // stays 2.
  EXPECT_FALSE(c.Update("b", [](const int&) { return std::optional<int>(); }));
  EXPECT_EQ(c.Get("b"), 2);
}

// Random operations against a plain list model of the same policy: catches
// broken links and wrong evictions that no hand-picked sequence shows.
TEST(CacheTest, MatchesReferenceModel) {
  constexpr int kSize = 5;
  CacheT<int> c(kSize);
  std::list<std::string> model;  // most recent first
  std::mt19937 rng(7);
  for (int step = 0; step < 20000; ++step) {
    // Nine possible keys on five slots make hits, misses and evictions all frequent; the fixed
    // seed repeats the same sequence on each run.
    std::string key(1, static_cast<char>('a' + rng() % 9));
    auto it = std::find(model.begin(), model.end(), key);
    switch (rng() % 3) {
      case 0:
        c.Put(key, step);
        if (it != model.end()) {
          model.erase(it);
        } else if (model.size() == kSize) {
          model.pop_back();
        }
        model.push_front(key);
        break;
      case 1:
        ASSERT_EQ(c.Get(key).has_value(), it != model.end());
        if (it != model.end()) model.splice(model.begin(), model, it);
        break;
      case 2:
        ASSERT_EQ(c.Remove(key), it != model.end());
        if (it != model.end()) model.erase(it);
        break;
    }
    ASSERT_THAT(c.Keys(), ElementsAreArray(model)) << "step " << step;
    for (const std::string& k : model) ASSERT_LT(c.SlotOf(k), kSize);
  }
}

}  // namespace
}  // namespace cobaltine
