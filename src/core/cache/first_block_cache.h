// FirstBlockCacheT: per series, the time bounds and offset of the series' first
// block, so the retention worker need not read that block again while the
// series index's Min is unchanged. Owned by an engine instance (and by the
// private instance of a check or repair); used by the retention worker and by
// series deletion on different threads.
//
// Locking: one mutex, a leaf; nothing else is called while it is held.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "core/intintmap/intintmap.h"
#include "foundation/cust_error/error.h"

namespace core {

struct FirstBlockInfoT {
  int64_t min = 0;
  int64_t max = 0;
  int64_t blockOffset = 0;

  friend bool operator==(const FirstBlockInfoT&, const FirstBlockInfoT&) = default;
};

class FirstBlockCacheT {
 public:
  FirstBlockCacheT();

  FirstBlockCacheT(const FirstBlockCacheT&) = delete;
  FirstBlockCacheT& operator=(const FirstBlockCacheT&) = delete;

  // Stores the series' first-block bounds, replacing an older value.
  void Store(int64_t id, const FirstBlockInfoT& info);
  // Forgets the series; IncorrectSeriesNotFound for an unknown id.
  cust_error::Error Delete(int64_t id);
  // A copy of the series' value, taken under the lock.
  std::optional<FirstBlockInfoT> Lookup(int64_t id) const;

  // Slots made so far, in use or free: freed slots are reused before new ones
  // are made.
  int64_t SlotCount() const;

 private:
  mutable std::mutex mx_;
  intintmap::Map m_;  // series id -> slot
  // Values live in their slots; an empty slot is a freed one.
  std::vector<std::optional<FirstBlockInfoT>> block_slice_;
  std::deque<int64_t> free_index_;  // reused first freed first
};

}  // namespace core
