/*
 * Implements the LRU list inside a vector: entries link to each other by slot number, and a map
 * leads from key to slot. Get and Put find the slot through the map and move it to the front; a
 * Put into a full cache reuses the slot at the back. Remove leaves a hole that delete_index_ hands
 * to a later Put. The map, the links and the hole list must change together under the mutex, and
 * the private helpers rely on the caller holding it.
 */
#include "core/cache/cache.h"

#include <cassert>
#include <utility>

#include "foundation/cust_error/errors.h"

namespace core {

IndexItemT IndexItemT::FromBlock(int64_t id, int64_t block_offset, bool blob, int64_t next_block,
                                 int64_t min, int64_t max) {
  if (!blob) return IndexItemT{id, block_offset, next_block, min, max};
  // A blob's link comes from max: next_block 8100 with max 12150 gives a link to 12150. A
  // next_block of -1 stays -1, so the end of the chain is kept. Both bounds become min.
  return IndexItemT{id, block_offset, next_block == -1 ? -1 : max, min, min};
}

UniCacheT::UniCacheT(int64_t size, bool use)
    : skip_use_(!use),
      map_items_(intintmap::Map::New(kDefaultSize, 0.6)),
      size_(size > 0 ? size : kDefaultSize) {}

std::optional<IndexItemT> UniCacheT::Get(int64_t key) {
  std::lock_guard lock(mu_);
  // Tested before the lookup, so a skipped read leaves the recency order as it was.
  if (skip_use_) return std::nullopt;
  const auto slot = map_items_.Get(key);
  if (!slot) return std::nullopt;
  MoveToFront(*slot);
  return items_[*slot].item;
}

void UniCacheT::Put(int64_t key, const IndexItemT& item) {
  std::lock_guard lock(mu_);
  if (const auto slot = map_items_.Get(key)) {
    items_[*slot].item = item;
    MoveToFront(*slot);
    return;
  }
  const int64_t entries = map_items_.Size();
  if (entries < size_) {
    int64_t slot;
    if (!delete_index_.empty()) {
      slot = delete_index_.back();
      delete_index_.pop_back();
    } else {
      // Without holes the entries fill slots 0 to entries - 1, so the next slot is the entry
      // count.
      slot = entries;
      if (slot == static_cast<int64_t>(items_.size())) items_.emplace_back();
    }
    assert(!items_[slot].used);
    // The old head becomes the less recent neighbour. In an empty list start_ is -1, which also
    // marks this entry as the last.
    items_[slot] = UniCacheItemT{true, start_, -1, key, item};
    map_items_.Put(key, slot);
    if (start_ != -1) items_[start_].up = slot;
    if (end_ == -1) end_ = slot;
    start_ = slot;
    return;
  }
  // Full: the least recent entry's slot takes the new key.
  const int64_t slot = end_;
  UniCacheItemT& it = items_[slot];
  // The old key must leave the map before it.key is overwritten, or it would still lead to this
  // slot.
  map_items_.Del(it.key);
  map_items_.Put(key, slot);
  it.key = key;
  it.item = item;
  MoveToFront(slot);
}

bool UniCacheT::Refresh(int64_t key, const IndexItemT& item) {
  std::lock_guard lock(mu_);
  const auto slot = map_items_.Get(key);
  if (!slot) return false;
  items_[*slot].item = item;
  return true;
}

bool UniCacheT::Remove(int64_t key) {
  std::lock_guard lock(mu_);
  const auto slot = map_items_.Get(key);
  if (!slot) return false;
  delete_index_.push_back(*slot);
  // Unlink also clears the used mark, which Put asserts on when it takes the slot again.
  Unlink(*slot);
  map_items_.Del(key);
  return true;
}

cust_error::Error UniCacheT::Resize(int64_t size) {
  if (size <= kMinResize) return cust_error::BaseIncorrectIndexCacheSize;
  std::lock_guard lock(mu_);
  if (size == size_) return {};
  const bool shrink = size < size_;
  size_ = size;
  // Growing needs nothing: slots are made on demand.
  if (!shrink) return {};
  std::vector<UniCacheItemT> kept;
  intintmap::Map map = intintmap::Map::New(kDefaultSize, 0.6);
  for (int64_t i = start_; i != -1 && static_cast<int64_t>(kept.size()) < size;
       i = items_[i].down) {
    const auto n = static_cast<int64_t>(kept.size());
    // Survivors are packed into slots 0, 1, 2 in recency order, so links are just n + 1 and n - 1.
    // The last one points past the end until the loop is over.
    kept.push_back(UniCacheItemT{true, n + 1, n - 1, items_[i].key, items_[i].item});
    map.Put(items_[i].key, n);
  }
  if (!kept.empty()) kept.back().down = -1;
  items_ = std::move(kept);
  map_items_ = std::move(map);
  delete_index_.clear();
  start_ = items_.empty() ? -1 : 0;
  end_ = static_cast<int64_t>(items_.size()) - 1;
  return {};
}

void UniCacheT::SetSkipUse(bool skip) {
  std::lock_guard lock(mu_);
  skip_use_ = skip;
}

bool UniCacheT::SkipUse() const {
  std::lock_guard lock(mu_);
  return skip_use_;
}

int64_t UniCacheT::Size() const {
  std::lock_guard lock(mu_);
  return size_;
}

int64_t UniCacheT::Len() const {
  std::lock_guard lock(mu_);
  return map_items_.Size();
}

std::vector<int64_t> UniCacheT::Keys() const {
  std::lock_guard lock(mu_);
  std::vector<int64_t> keys;
  // The bound on keys.size() ends the walk even if broken links form a cycle.
  for (int64_t i = start_; i != -1 && keys.size() <= items_.size(); i = items_[i].down) {
    keys.push_back(items_[i].key);
  }
  return keys;
}

std::vector<int64_t> UniCacheT::KeysLeastRecentFirst() const {
  std::lock_guard lock(mu_);
  std::vector<int64_t> keys;
  for (int64_t i = end_; i != -1 && keys.size() <= items_.size(); i = items_[i].up) {
    keys.push_back(items_[i].key);
  }
  return keys;
}

void UniCacheT::MoveToFront(int64_t i) {
  assert(i >= 0 && i < static_cast<int64_t>(items_.size()));
  UniCacheItemT& it = items_[i];
  if (it.up == -1) return;  // already the most recent
  items_[it.up].down = it.down;
  if (it.down != -1) items_[it.down].up = it.up;
  if (end_ == i) end_ = it.up;
  it.up = -1;
  it.down = start_;
  // start_ still names the old head here, so this must come before start_ is changed.
  items_[start_].up = i;
  start_ = i;
}

void UniCacheT::Unlink(int64_t i) {
  assert(i >= 0 && i < static_cast<int64_t>(items_.size()));
  UniCacheItemT& it = items_[i];
  if (it.up != -1) items_[it.up].down = it.down;
  if (it.down != -1) items_[it.down].up = it.up;
  if (start_ == i) start_ = it.down;
  if (end_ == i) end_ = it.up;
  // Cleared last, because the lines above still read the links through this reference.
  it = UniCacheItemT{};
}

}  // namespace core
