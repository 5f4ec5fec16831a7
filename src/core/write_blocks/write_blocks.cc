/*
 * Finds a series' block in two steps: `m` gives a slot number and blockSlice holds the handle
 * there, so slots keep their numbers when other series go. Changes hold mx exclusively and move
 * version_ on before releasing it; the locking lookups share mx and copy handles out. LoadHeld
 * instead relies on its caller's lock.
 */
#include "core/write_blocks/write_blocks.h"

#include <shared_mutex>

#include "foundation/cust_error/errors.h"

namespace core {

void BlockT::Init(int64_t size) {
  std::lock_guard l(mx);
  m.clear();
  blockSlice.clear();
  freeIndex.clear();
  if (size > 0) {
    m.reserve(static_cast<size_t>(size));
    blockSlice.reserve(static_cast<size_t>(size));
  }
  // Counted on, not reset, so a version read before the clearing cannot match afterwards.
  version_.fetch_add(1, std::memory_order_acq_rel);
}

std::pair<RowBlockPtr, bool> BlockT::LoadFound(int64_t id) {
  std::shared_lock l(mx);
  auto it = m.find(id);
  if (it == m.end()) return {nullptr, false};
  // The handle is copied before the lock is released, so a later Delete cannot free the block
  // under the caller.
  return {blockSlice[it->second], true};
}

RowBlockPtr BlockT::Load(int64_t id) { return LoadFound(id).first; }

// No lock: the caller holds blockDBMutex, so no change runs meanwhile, and
// lookups under `mx` only read.
const RowBlockPtr* BlockT::LoadHeld(int64_t id) const {
  auto it = m.find(id);
  return it == m.end() ? nullptr : &blockSlice[it->second];
}

void BlockT::Store(int64_t id, RowBlockPtr block) {
  std::lock_guard l(mx);
  auto it = m.find(id);
  if (it != m.end()) {  // a series has one slot: replace its block
    blockSlice[it->second] = std::move(block);
    version_.fetch_add(1, std::memory_order_acq_rel);
    return;
  }
  size_t slot;
  if (!freeIndex.empty()) {
    slot = freeIndex.front();
    freeIndex.pop_front();
    blockSlice[slot] = std::move(block);
  } else {
    // Taken before push_back, when the size is the index of the new element.
    slot = blockSlice.size();
    blockSlice.push_back(std::move(block));
  }
  m.emplace(id, slot);
  version_.fetch_add(1, std::memory_order_acq_rel);
}

cust_error::Error BlockT::Delete(int64_t id) {
  std::lock_guard l(mx);
  auto it = m.find(id);
  if (it == m.end()) return cust_error::Error(cust_error::IncorrectSeriesNotFound);
  // Drops the table's share at once and leaves a null that GetAll skips; erasing the element would
  // shift the slots after it.
  blockSlice[it->second].reset();
  freeIndex.push_back(it->second);
  m.erase(it);
  version_.fetch_add(1, std::memory_order_acq_rel);
  return {};
}

std::vector<RowBlockPtr> BlockT::GetAll() {
  std::shared_lock l(mx);
  std::vector<RowBlockPtr> out;
  out.reserve(m.size());
  for (const auto& b : blockSlice)
    if (b) out.push_back(b);
  return out;
}

int64_t BlockT::Len() {
  std::shared_lock l(mx);
  return static_cast<int64_t>(m.size());
}

std::vector<std::pair<int64_t, size_t>> BlockT::SlotsForTest() {
  std::shared_lock l(mx);
  return {m.begin(), m.end()};
}

}  // namespace core
