// BlockT: the write-block table of an open base, series id -> the series'
// write block (the last block of its chain, kept in memory). Freed slots are
// reused first-freed first so that series coming and going do not grow it.
// Owned by the block set; the blocks are shared with block lookups.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/block_cache/row_block.h"
#include "core/index_maintenance/index_maintenance.h"
#include "foundation/cust_error/error.h"

namespace core {

class BlockT final : public WriteBlockTableT {
 public:
  BlockT() = default;
  BlockT(const BlockT&) = delete;
  BlockT& operator=(const BlockT&) = delete;

  // Changes of the table (Init, Store, Delete) are made with the block set's
  // blockDBMutex held, once the base is open; lookups may come from anywhere.

  // A new empty table with room for `size` series.
  void Init(int64_t size);
  std::pair<RowBlockPtr, bool> LoadFound(int64_t id);
  RowBlockPtr Load(int64_t id) override;  // null when the series has none
  // For a holder of blockDBMutex, which every change holds too: the series'
  // slot, read without the table's lock and without copying the handle (the
  // row writer's lookup). Null when the series has none. Valid until the
  // holder changes the table (a roll-over, an insert or a cut may) or lets
  // go of blockDBMutex: copy the handle before either.
  const RowBlockPtr* LoadHeld(int64_t id) const;
  void Store(int64_t id, RowBlockPtr block);
  // IncorrectSeriesNotFound when the series has no write block.
  cust_error::Error Delete(int64_t id) override;
  // The blocks now in the table, in slot order (empty slots left out).
  std::vector<RowBlockPtr> GetAll();
  int64_t Len();
  // Moves on with every change of the table: a block looked up while it
  // stays the same is still the series' write block.
  uint64_t Version() const { return version_.load(std::memory_order_acquire); }

  // Slot numbers, for the tests of slot reuse.
  std::vector<std::pair<int64_t, size_t>> SlotsForTest();

 private:
  // Shared for lookups, which every writer of the base makes for every run
  // of rows.
  std::shared_mutex mx;
  std::unordered_map<int64_t, size_t> m;
  std::vector<RowBlockPtr> blockSlice;
  std::deque<size_t> freeIndex;
  std::atomic<uint64_t> version_{0};  // moved with mx held whole, after the change
};

}  // namespace core
