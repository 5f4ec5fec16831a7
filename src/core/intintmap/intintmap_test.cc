#include "core/intintmap/intintmap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <unordered_map>
#include <vector>

namespace core::intintmap {
namespace {

TEST(IntIntMap, CapacityFor) {
  struct Case {
    int64_t size;
    double fill;
    int64_t capacity;
  } cases[] = {
      {1000, 0.6, 2048},
      {1, 0.5, 2},
      {1, 0.99, 2},
      {3, 0.75, 4},
      {4, 0.5, 8},
      {1024, 0.5, 2048},
      {5, 0.9, 8},
      // Beyond 32 bits the capacity stays a power of two and bounded.
      {int64_t{1} << 40, 0.5, Map::kMaxInitialCapacity},
      {std::numeric_limits<int64_t>::max(), 0.1, Map::kMaxInitialCapacity},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Map::CapacityFor(c.size, c.fill), c.capacity) << c.size << " / " << c.fill;
  }
}

TEST(IntIntMap, HoldsThresholdKeysThenDoubles) {
  Map m = Map::New(1000, 0.6);
  ASSERT_EQ(m.Capacity(), 2048);
  for (int64_t k = 1; k <= 1228; ++k) m.Put(k, -k);
  EXPECT_EQ(m.Capacity(), 2048);
  EXPECT_EQ(m.Size(), 1228);
  m.Put(1228, 7);  // a replaced key is not a new key
  EXPECT_EQ(m.Capacity(), 2048);
  m.Put(1229, -1229);
  EXPECT_EQ(m.Capacity(), 4096);
  EXPECT_EQ(m.Size(), 1229);
  for (int64_t k = 1; k <= 1229; ++k) {
    ASSERT_EQ(m.Get(k), k == 1228 ? 7 : -k) << k;
  }
}

TEST(IntIntMap, KeyZeroIsARealKey) {
  Map m = Map::New(4, 0.5);
  EXPECT_EQ(m.Get(0), std::nullopt);
  m.Del(0);  // absent: nothing changes
  EXPECT_EQ(m.Size(), 0);
  m.Put(0, 0);  // value 0 too must be found
  EXPECT_EQ(m.Get(0), 0);
  EXPECT_EQ(m.Size(), 1);
  m.Put(0, 42);
  EXPECT_EQ(m.Get(0), 42);
  EXPECT_EQ(m.Size(), 1);
  // Key 0 survives a rehash and is counted once.
  for (int64_t k = 1; k <= 100; ++k) m.Put(k, k);
  EXPECT_EQ(m.Get(0), 42);
  EXPECT_EQ(m.Size(), 101);
  m.Del(0);
  EXPECT_EQ(m.Get(0), std::nullopt);
  EXPECT_EQ(m.Size(), 100);
  m.Del(0);
  EXPECT_EQ(m.Size(), 100);
}

TEST(IntIntMap, AbsentKeyDeleteChangesNothing) {
  Map m = Map::New(16, 0.6);
  for (int64_t k : {5, -5, 1 << 20}) m.Put(k, k);
  m.Del(6);
  m.Del(std::numeric_limits<int64_t>::min());
  EXPECT_EQ(m.Size(), 3);
  for (int64_t k : {5, -5, 1 << 20}) EXPECT_EQ(m.Get(k), k);
}

// Keys whose home pair is `home_pair` in a map of `capacity` pairs. The mix is
// restated here because the map does not expose where a key lives.
std::vector<int64_t> KeysWithHome(int64_t capacity, int64_t home_pair, int n) {
  std::vector<int64_t> keys;
  for (int64_t k = 1; static_cast<int>(keys.size()) < n; ++k) {
    const auto h = static_cast<int64_t>(static_cast<uint64_t>(k) * static_cast<uint64_t>(INT_PHI));
    if (((h ^ (h >> 16)) & (capacity - 1)) == home_pair) keys.push_back(k);
  }
  return keys;
}

TEST(IntIntMap, DeleteInsideProbeRunKeepsRunFindable) {
  // Capacity 8 (New(3, 0.5)), threshold 4: four keys fit without a rehash.
  for (int64_t home : {2, 7}) {  // 7: the run wraps to pair 0
    for (int victim = 0; victim < 4; ++victim) {
      Map m = Map::New(3, 0.5);
      ASSERT_EQ(m.Capacity(), 8);
      std::vector<int64_t> keys = KeysWithHome(8, home, 3);
      // A key homed one pair later sits inside the run and must not be
      // pulled before its home when the hole closes.
      std::vector<int64_t> next = KeysWithHome(8, (home + 1) % 8, 1);
      keys.insert(keys.begin() + 1, next[0]);
      for (int64_t k : keys) m.Put(k, k * 10);
      ASSERT_EQ(m.Capacity(), 8);
      m.Del(keys[victim]);
      EXPECT_EQ(m.Size(), 3);
      for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(m.Get(keys[i]), i == victim ? std::nullopt : std::optional<int64_t>(keys[i] * 10))
            << "home " << home << " victim " << victim << " key " << keys[i];
      }
    }
  }
}

TEST(IntIntMap, MatchesUnorderedMapUnderRandomOperations) {
  std::mt19937_64 rng(20240611);
  Map m = Map::New(8, 0.6);
  std::unordered_map<int64_t, int64_t> want;
  // A small key space forces long probe runs, deletes inside them, key 0 and
  // negative keys; the occasional wide key exercises the hash's sign bit.
  auto key = [&]() -> int64_t {
    if (rng() % 16 == 0) return static_cast<int64_t>(rng());
    return static_cast<int64_t>(rng() % 600) - 300;
  };
  for (int i = 0; i < 200000; ++i) {
    const int64_t k = key();
    switch (rng() % 3) {
      case 0:
      case 1: {
        const auto v = static_cast<int64_t>(rng());
        m.Put(k, v);
        want[k] = v;
        break;
      }
      case 2:
        m.Del(k);
        want.erase(k);
        break;
    }
    ASSERT_EQ(m.Size(), static_cast<int64_t>(want.size())) << "op " << i;
    const int64_t q = key();
    const auto it = want.find(q);
    ASSERT_EQ(m.Get(q), it == want.end() ? std::nullopt : std::optional<int64_t>(it->second))
        << "op " << i << " key " << q;
  }
  for (const auto& [k, v] : want) ASSERT_EQ(m.Get(k), v) << k;
  EXPECT_GT(m.Capacity(), 8);
}

TEST(IntIntMapDeathTest, ArgumentsOutOfRangeStop) {
  EXPECT_DEATH(Map::New(10, 0), "FillFactor must be in \\(0, 1\\)");
  EXPECT_DEATH(Map::New(10, 1), "FillFactor must be in \\(0, 1\\)");
  EXPECT_DEATH(Map::New(10, -0.5), "FillFactor must be in \\(0, 1\\)");
  EXPECT_DEATH(Map::New(0, 0.5), "Size must be positive");
  EXPECT_DEATH(Map::New(-1, 0.5), "Size must be positive");
}

}  // namespace
}  // namespace core::intintmap
