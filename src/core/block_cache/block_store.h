// BlockStoreT: fetching blocks of an open base by offset through its block
// cache (header first, payload on demand) and the direct block writes that
// keep the cache in step with the disk. Owned by the block set, which passes
// in the write block of the series a fetch is for (null when it has none).
//
// Lock order: the caller's block-file lock and a block's own lock, then the
// cache's load lock of the place read (header and payload loads of one place
// run one at a time, of different places side by side), then the cache's
// lock, then the index-item cache's; a block rewritten in place takes the
// journal's lock under the caller's.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "core/base_fs/fs.h"
#include "core/block_cache/block_journal.h"
#include "core/block_cache/cache.h"
#include "core/block_cache/row_block.h"
#include "core/cache/cache.h"
#include "foundation/cust_error/error.h"
#include "foundation/cust_error/result.h"

namespace core {

// "invalid offset": not a positive multiple of the block size.
extern const cust_error::ErrorEntry ErrInvalidOffset;

class BlockStoreT {
 public:
  // `index_cache` (may be null) has its summaries refreshed by every write;
  // `journal` (may be null) takes blocks rewritten in place.
  BlockStoreT(FS* fs, CacheT* cache, int64_t rows_per_block, UniCacheT* index_cache = nullptr,
              BlockJournalT* journal = nullptr);
  BlockStoreT(const BlockStoreT&) = delete;
  BlockStoreT& operator=(const BlockStoreT&) = delete;

  // The block at `offset` with at least its header: the series' write block
  // when it lies there, else the cached copy, else the header read from disk
  // and cached. A header that fails to read, or of an unknown class, is
  // not cached.
  cust_error::Result<RowBlockPtr> GetBlockInfoByOffset(int64_t offset,
                                                       const RowBlockPtr& write_block);
  // The same lookup for a reader that holds no block's lock: the write
  // block's place and a cached block's delete mark are read under that
  // block's own lock, which the writers hold while they change them. The
  // write path (blockDBMutex held, perhaps the write block's lock too) uses
  // GetBlockInfoByOffset: taking the write block's lock here would wait on
  // itself.
  cust_error::Result<RowBlockPtr> GetBlockInfoForRead(int64_t offset,
                                                      const RowBlockPtr& write_block);
  // GetBlockInfoForRead that always caches what it reads: a write path
  // loads a block it is about to change before it takes blockDBMutex, so
  // that the read does not happen under it.
  cust_error::Result<RowBlockPtr> Preload(int64_t offset, const RowBlockPtr& write_block);
  // Loads the payload when it is not in memory yet. The last block of a
  // chain takes its rows from the series' write block (DataNextDataIndex
  // without one). A class 0 header counting rows outside the block gives
  // BaseCorrupted and reads nothing; so do rows out of order.
  cust_error::Error GetBlockData(RowBlockT& b, const RowBlockT* write_block);
  cust_error::Result<RowBlockPtr> GetBlockFullData(int64_t offset, const RowBlockPtr& write_block);

  // Writes the block at its BlockOffset: header and payload when the payload
  // is in memory, else the header alone (rows on disk stay). A different
  // cached copy of that block is dropped. Clears NeedUpdate.
  cust_error::Error WriteBlock(RowBlockT& b);
  // WriteBlock of `b`, whose payload is in memory, together with `next`, the
  // new empty block right after it (its header only): writes of one data
  // file wait for each other. `next` reaches no cache; nothing links to it
  // before this.
  cust_error::Error WriteBlockPair(RowBlockT& b, const RowBlockT& next);
  // Writes the 50 header bytes alone; a different cached copy takes them.
  cust_error::Error WriteBlockInfo(RowBlockT& b);
  // Patches the next link of the block at `predecessor` on disk and in its
  // cached copy. 0 or -1: CoreInvalidDataPointer, nothing changed.
  cust_error::Error WriteNextLink(int64_t predecessor, int64_t next);

  // A reader done with a block it fetched hands it back: when the caller
  // holds its last reference (it left the cache, or was never cached), it
  // serves this thread's next miss.
  static void Recycle(RowBlockPtr b);
  // ThreadSanitizer does not model the fence that makes a reuse safe, so
  // its builds let every handed-back block go.
#if defined(__SANITIZE_THREAD__)
  static constexpr bool kRecycles = false;
#else
  static constexpr bool kRecycles = true;
#endif

  int64_t BlockSize() const { return block_size_; }
  int64_t RowsPerBlock() const { return rows_; }

 private:
  cust_error::Error CheckOffset(int64_t offset) const;
  cust_error::Result<RowBlockPtr> Fetch(int64_t offset, const RowBlockPtr& write_block,
                                        bool reader, bool admit = false);
  void RefreshIndex(const RowBlockT& b);
  // Writes `b` whole, and `next` right after it when given, in one write;
  // `b` is then clean, cached as written and indexed.
  cust_error::Error WriteWhole(RowBlockT& b, const RowBlockT* next);
  // The block at b.BlockOffset read into `b` on a cache miss: its header,
  // and for a reader a row block's rows in the same read.
  cust_error::Error ReadMissed(RowBlockT& b, bool reader);
  // A new block for a reader's miss: this thread's spare when it has one.
  RowBlockPtr TakeSpare() const;
  // This thread's block-sized image buffer.
  std::span<uint8_t> ThreadImage() const;
  // A class 0 block's rows in memory: sized for the block, and how many it
  // holds; TakeRows decodes those `n` rows from a block image and publishes
  // them, or refuses rows that are out of order (BaseCorrupted).
  size_t RowsRoom(RowBlockT& b) const;
  static cust_error::Error TakeRows(RowBlockT& b, std::span<const uint8_t> image, size_t n);
  // The header from the first bytes of `image`; an unknown class is refused.
  cust_error::Error TakeHeader(RowBlockT& b, std::span<const uint8_t> image) const;

  FS* fs_;
  CacheT* cache_;
  UniCacheT* index_cache_;
  BlockJournalT* journal_;
  const int64_t rows_;
  const int64_t block_size_;
  // Loads of a place that keeps changing under them before one is cached.
  static constexpr int kFillAttempts = 4;
};

}  // namespace core
