/*
 * Keeps one value per series id in a slot vector, with a map from id to slot and a queue of freed
 * slots that Store drains before it lengthens the vector.
 */
#include "core/cache/first_block_cache.h"

#include "foundation/cust_error/errors.h"

namespace core {

FirstBlockCacheT::FirstBlockCacheT() : m_(intintmap::Map::New(1000, 0.6)) {}

void FirstBlockCacheT::Store(int64_t id, const FirstBlockInfoT& info) {
  std::lock_guard lock(mx_);
  // A known id keeps its slot, so repeated stores don't use up new ones.
  if (const auto slot = m_.Get(id)) {
    block_slice_[*slot] = info;
    return;
  }
  int64_t slot;
  if (!free_index_.empty()) {
    slot = free_index_.front();
    free_index_.pop_front();
    block_slice_[slot] = info;
  } else {
    slot = static_cast<int64_t>(block_slice_.size());
    block_slice_.emplace_back(info);
  }
  m_.Put(id, slot);
}

cust_error::Error FirstBlockCacheT::Delete(int64_t id) {
  std::lock_guard lock(mx_);
  const auto slot = m_.Get(id);
  if (!slot) return cust_error::IncorrectSeriesNotFound;
  m_.Del(id);
  // The slot is emptied but stays in the vector, since removing it would shift the slot numbers
  // the map holds.
  block_slice_[*slot].reset();
  free_index_.push_back(*slot);
  return {};
}

std::optional<FirstBlockInfoT> FirstBlockCacheT::Lookup(int64_t id) const {
  std::lock_guard lock(mx_);
  const auto slot = m_.Get(id);
  if (!slot) return std::nullopt;
  return block_slice_[*slot];
}

int64_t FirstBlockCacheT::SlotCount() const {
  std::lock_guard lock(mx_);
  return static_cast<int64_t>(block_slice_.size());
}

}  // namespace core
