#include "core/intintmap/intintmap.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace core::intintmap {
namespace {

[[noreturn]] void Stop(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  std::abort();
}

// Multiplication wraps in 64 bits; the shift copies the sign bit.
int64_t PhiMix(int64_t k) {
  const auto h = static_cast<int64_t>(static_cast<uint64_t>(k) * static_cast<uint64_t>(INT_PHI));
  return h ^ (h >> 16);
}

}  // namespace

int64_t Map::CapacityFor(int64_t size, double fill_factor) {
  const double want = std::ceil(static_cast<double>(size) / fill_factor);
  // Computed in full width and bounded: a 32-bit truncation could give a
  // capacity that is not a power of two or one far too small.
  if (!(want < static_cast<double>(kMaxInitialCapacity))) return kMaxInitialCapacity;
  int64_t capacity = 2;
  while (static_cast<double>(capacity) < want) capacity <<= 1;
  return capacity;
}

Map Map::New(int64_t size, double fill_factor) {
  if (!(fill_factor > 0 && fill_factor < 1)) Stop("FillFactor must be in (0, 1)");
  if (size <= 0) Stop("Size must be positive");
  return Map(CapacityFor(size, fill_factor), fill_factor);
}

Map::Map(int64_t capacity, double fill_factor)
    : data_(static_cast<size_t>(capacity) * 2, 0),
      fill_factor_(fill_factor),
      threshold_(static_cast<int64_t>(std::floor(static_cast<double>(capacity) * fill_factor))),
      mask_(capacity - 1),
      mask2_(capacity * 2 - 1) {}

int64_t Map::Home(int64_t key) const { return (PhiMix(key) & mask_) << 1; }

std::optional<int64_t> Map::Get(int64_t key) const {
  if (key == FREE_KEY) {
    if (has_free_key_) return free_val_;
    return std::nullopt;
  }
  // The array always keeps an empty pair (see Put), so the probe ends.
  for (int64_t p = Home(key);; p = (p + 2) & mask2_) {
    const int64_t k = data_[p];
    if (k == FREE_KEY) return std::nullopt;
    if (k == key) return data_[p + 1];
  }
}

void Map::Put(int64_t key, int64_t value) {
  if (key == FREE_KEY) {
    if (!has_free_key_) ++size_;
    has_free_key_ = true;
    free_val_ = value;
    return;
  }
  for (int64_t p = Home(key);; p = (p + 2) & mask2_) {
    const int64_t k = data_[p];
    if (k == key) {
      data_[p + 1] = value;
      return;
    }
    if (k == FREE_KEY) {
      data_[p] = key;
      data_[p + 1] = value;
      if (size_ >= threshold_) {
        Rehash();
      } else {
        ++size_;
      }
      return;
    }
  }
}

void Map::Rehash() {
  std::vector<int64_t> old;
  old.swap(data_);
  const int64_t capacity = (mask_ + 1) * 2;
  data_.assign(static_cast<size_t>(capacity) * 2, 0);
  threshold_ = static_cast<int64_t>(std::floor(static_cast<double>(capacity) * fill_factor_));
  mask_ = capacity - 1;
  mask2_ = capacity * 2 - 1;
  // Re-insert directly rather than through Put: the new array is at least half
  // empty, and a nested rehash could never be wanted here.
  size_ = has_free_key_ ? 1 : 0;
  for (size_t i = 0; i < old.size(); i += 2) {
    const int64_t k = old[i];
    if (k == FREE_KEY) continue;
    int64_t p = Home(k);
    while (data_[p] != FREE_KEY) p = (p + 2) & mask2_;
    data_[p] = k;
    data_[p + 1] = old[i + 1];
    ++size_;
  }
}

void Map::Del(int64_t key) {
  if (key == FREE_KEY) {
    if (has_free_key_) {
      has_free_key_ = false;
      --size_;
    }
    return;
  }
  for (int64_t p = Home(key);; p = (p + 2) & mask2_) {
    const int64_t k = data_[p];
    if (k == FREE_KEY) return;
    if (k == key) {
      ShiftKeys(p);
      --size_;
      return;
    }
  }
}

void Map::ShiftKeys(int64_t pos) {
  for (;;) {
    const int64_t last = pos;
    pos = (last + 2) & mask2_;
    int64_t k;
    for (;;) {
      k = data_[pos];
      if (k == FREE_KEY) {
        data_[last] = FREE_KEY;
        return;
      }
      // The key may fill the hole at `last` only when its home pair lies
      // cyclically at or before the hole, seen from `pos`.
      const int64_t slot = Home(k);
      if (last <= pos) {
        if (last >= slot || slot > pos) break;
      } else {
        if (last >= slot && slot > pos) break;
      }
      pos = (pos + 2) & mask2_;
    }
    data_[last] = k;
    data_[last + 1] = data_[pos + 1];
  }
}

}  // namespace core::intintmap
