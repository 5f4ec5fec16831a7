// UniCacheT: the index-item cache of an open base. A fixed-capacity LRU cache
// keyed by block offset that keeps a short summary (IndexItemT) of blocks the
// block locator stepped through, so later walks of a series' chain skip those
// block reads. Owned by the block set; used from readers and writers on many
// threads at once.
//
// The cache may go stale when a block changes elsewhere: whoever frees or
// rewrites a block removes its entry (Remove), and the block writer refreshes
// an entry it finds for a block it writes back (Refresh).
//
// Locking: one mutex, a leaf. It guards every operation and nothing else is
// called while it is held, so it may be taken under any lock of the engine.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "core/intintmap/intintmap.h"
#include "foundation/cust_error/error.h"

namespace core {

// Summary of one block. For a blob block the bounds are the record's time and
// the link skips the rest of the record.
struct IndexItemT {
  int64_t Id = 0;
  int64_t BlockOffset = 0;
  int64_t NextBlock = 0;
  int64_t Min = 0;
  int64_t Max = 0;

  // From the header fields of a block. A blob block's `Max` holds the offset
  // of the first block after its record, and its `Min` the record's time.
  static IndexItemT FromBlock(int64_t id, int64_t block_offset, bool blob, int64_t next_block,
                              int64_t min, int64_t max);

  friend bool operator==(const IndexItemT&, const IndexItemT&) = default;
};

class UniCacheT {
 public:
  // Capacity used when the base's setting is 0 or less.
  static constexpr int64_t kDefaultSize = 10;
  // Resize refuses a capacity at or below this.
  static constexpr int64_t kMinResize = 10;

  // `size` is the base's index_cache_size; `use` its use_index_cache.
  UniCacheT(int64_t size, bool use);

  UniCacheT(const UniCacheT&) = delete;
  UniCacheT& operator=(const UniCacheT&) = delete;

  // A miss when SkipUse is set or the key is absent; a hit becomes the most
  // recent entry.
  std::optional<IndexItemT> Get(int64_t key);
  // Stores or replaces the entry as the most recent, evicting the least recent
  // when full. Does not look at SkipUse.
  void Put(int64_t key, const IndexItemT& item);
  // Replaces the value of an entry that is present, whatever SkipUse says, and
  // leaves the recency order alone. False when the key is absent.
  bool Refresh(int64_t key, const IndexItemT& item);
  // False when the key is absent.
  bool Remove(int64_t key);
  // BaseIncorrectIndexCacheSize at or below kMinResize, nothing changed.
  // Shrinking keeps the most recent entries.
  cust_error::Error Resize(int64_t size);

  void SetSkipUse(bool skip);
  bool SkipUse() const;
  int64_t Size() const;  // capacity
  int64_t Len() const;   // entries held
  // Keys from the most to the least recent, walking the links both ways; a
  // broken list gives different orders, which tests compare.
  std::vector<int64_t> Keys() const;
  std::vector<int64_t> KeysLeastRecentFirst() const;

 private:
  struct UniCacheItemT {
    bool used = false;
    int64_t down = -1;  // next less recent, -1 for the least recent
    int64_t up = -1;    // next more recent, -1 for the most recent
    int64_t key = 0;
    IndexItemT item;
  };

  void MoveToFront(int64_t i);
  void Unlink(int64_t i);

  mutable std::mutex mu_;
  bool skip_use_;
  // Slots are made as entries arrive, so a large capacity from the settings
  // costs nothing until it is used.
  std::vector<UniCacheItemT> items_;
  intintmap::Map map_items_;           // key -> slot
  std::vector<int64_t> delete_index_;  // freed slots, reused last freed first
  int64_t size_;
  int64_t start_ = -1;  // most recent
  int64_t end_ = -1;    // least recent
};

}  // namespace core
