// Map: 64-bit keys to 64-bit values, open addressing with linear probing in one
// flat array of words, so a lookup never allocates. The first-block cache maps
// series ids to its slots with it. No lock of its own: the owner guards it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace core::intintmap {

// Key 0 marks an empty pair in the array, so a real key 0 is kept apart.
inline constexpr int64_t FREE_KEY = 0;
// Fibonacci hashing multiplier.
inline constexpr int64_t INT_PHI = 0x9E3779B9;

class Map {
 public:
  // Room for `size` keys before the first rehash at `fill_factor` in (0, 1).
  // Arguments out of range are a programming error and stop the process.
  static Map New(int64_t size, double fill_factor);

  std::optional<int64_t> Get(int64_t key) const;
  void Put(int64_t key, int64_t value);
  void Del(int64_t key);
  // Keys held, key 0 included.
  int64_t Size() const { return size_; }
  // Pairs in the array (a power of two).
  int64_t Capacity() const { return mask_ + 1; }

  // The initial capacity New picks: the smallest power of two not below
  // ceil(size / fill_factor), at least 2 and at most kMaxInitialCapacity (a
  // larger map grows by rehashing as keys arrive).
  static int64_t CapacityFor(int64_t size, double fill_factor);
  static constexpr int64_t kMaxInitialCapacity = int64_t{1} << 30;

 private:
  Map(int64_t capacity, double fill_factor);

  // Word index of the key's home pair.
  int64_t Home(int64_t key) const;
  void Rehash();
  // Closes the hole at word index `pos` left by a removal, so every key of the
  // probe run stays reachable from its home pair.
  void ShiftKeys(int64_t pos);

  std::vector<int64_t> data_;  // pairs (key, value)
  double fill_factor_;
  int64_t threshold_;
  int64_t size_ = 0;
  int64_t mask_;   // capacity - 1
  int64_t mask2_;  // 2 * capacity - 1
  bool has_free_key_ = false;
  int64_t free_val_ = 0;
};

}  // namespace core::intintmap
