// CacheT: the block cache of an open base. A fixed number of slots, keyed by
// block offset, least recently used out first (within a part of the cache,
// when it is large enough to be split). Entries may be changed in
// place; a changed entry is written back when it leaves the cache, when the
// base closes, or when the write that changed it asks (SaveAt, before that
// write is acknowledged; the entry then stays cached, clean).
//
// A write-back that fails keeps its entry cached and changed: eviction then
// picks another victim, and when none can be written back the Put fails. Every
// failed write-back raises WriteFailed(), which the close path reads to keep
// the base's open marker.
//
// A block that is not cached is loaded without the cache's lock (FillT): the
// load holds its place's load lock, so a second load of that place waits and
// then finds the first one's block, and the block is cached only when nothing
// was written to or dropped at the place since the load began; otherwise the
// loader reads again. Loads of different places run side by side.
//
// Lock order: a block's own lock, then a place's load lock (one at a time),
// then the cache's lock (the lock of the offset's part; DetachStorage takes
// the parts' locks in their order), then an entry's lock, then the journal's
// (a write-back of a block rewritten in place), then the storage's own. No
// block's own lock is waited for under a load lock: eviction only try-locks a
// victim block's own lock (taken by writers before the cache's) and passes
// over a busy block; the header updates take a cached block's lock after
// letting go of the cache's, so their caller must not hold that block's lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/base_fs/fs.h"
#include "core/block_cache/block_journal.h"
#include "core/block_cache/row_block.h"
#include "core/cache/cache.h"
#include "core/intintmap/intintmap.h"
#include "foundation/concurrency/spin_mutex.h"
#include "foundation/cust_error/error.h"

namespace core {

// One cache entry: the block and whether the entry still stands for it.
class CacheBlockT {
 public:
  explicit CacheBlockT(RowBlockPtr block);

  // The block under the entry's lock (null after Free dropped it).
  RowBlockPtr Get() const;
  // Marks `block` changed, only while the entry still holds that very object.
  bool SetUpdate(const RowBlockT* block);
  // Marks the entry invalid and the block clean and lets go of the block;
  // writes nothing.
  void Free();
  // Free, handing over the entry's reference, so that the block can be
  // destroyed (or reused) once no lock of the cache is held.
  RowBlockPtr Take();
  bool IsInit() const;

 private:
  friend class CacheT;

  mutable std::mutex mx;
  RowBlockPtr CacheRowBlockT;
  bool IsInit_ = true;
};

using CacheBlockPtr = std::shared_ptr<CacheBlockT>;

class CacheT {
 public:
  // Capacity when the setting is 0 or less.
  static constexpr int64_t kDefaultSize = 100;
  static int64_t SizeFor(int64_t read_cache_size) {
    return read_cache_size > 0 ? read_cache_size : kDefaultSize;
  }

  // `read_cache_size` is the setting at open; `fs` is where write-backs go
  // and must outlive the cache or be detached with DetachStorage;
  // `index_cache` (may be null) has its summaries refreshed by write-backs;
  // `journal` (may be null; outlives the cache) takes blocks rewritten in
  // place (WriteRowBlockImage).
  CacheT(int64_t read_cache_size, FS* fs, int64_t rows_per_block, UniCacheT* index_cache = nullptr,
         BlockJournalT* journal = nullptr);
  CacheT(const CacheT&) = delete;
  CacheT& operator=(const CacheT&) = delete;

  // A valid entry for `offset`, made the most recently used. On a miss,
  // `stamp` (if given) gets the place's change count, for FillT::Stamp.
  std::pair<CacheBlockPtr, bool> Get(int64_t offset, uint64_t* stamp = nullptr);

  // The load of one place that was not cached: holds the place's load lock
  // from BeginFill until it is destroyed.
  class FillT {
   public:
    FillT(FillT&&) = default;
    // The place's change count when the load began: the same as a missing
    // Get saw means nothing was cached there since, so no second look.
    uint64_t Stamp() const { return stamp_; }

   private:
    friend class CacheT;
    FillT(std::unique_lock<std::mutex> lock, int64_t offset, uint64_t stamp)
        : lock_(std::move(lock)), offset_(offset), stamp_(stamp) {}
    std::unique_lock<std::mutex> lock_;
    int64_t offset_;
    uint64_t stamp_;  // the place's change count when the load began
  };
  // Starts the load of `offset`; the caller looks in the cache again under
  // it (another load of the place may just have finished), then reads.
  FillT BeginFill(int64_t offset);
  // Caches the loaded `e` as Put does, unless the place changed since
  // BeginFill (a write, a drop, a write-back of a copy still cached): then
  // false, nothing cached, and the caller reads the place again. `evicted`
  // (when given) gets the block that left the cache to make room, if any.
  cust_error::Result<bool> Install(const FillT& fill, CacheBlockPtr e,
                                   RowBlockPtr* evicted = nullptr);
  // Whether nothing was written to or cached at the place since BeginFill:
  // what was read there is as new as the disk and may be handed out uncached.
  bool Unchanged(const FillT& fill) const {
    return stamps_[PlaceOf(fill.offset_)].load(std::memory_order_acquire) == fill.stamp_;
  }
  // Admission of a reader's miss: true when the block at `offset` was missed
  // recently (its second read), else it is remembered and false. A walk
  // through a series longer than the cache reads each block once: caching
  // those would only push out the blocks that are read again and again
  // (the newest of every series) and cost an eviction per block.
  bool Admit(int64_t offset);
  // The place's load lock alone, for loading a fetched block's payload.
  std::unique_lock<std::mutex> LockPlace(int64_t offset);
  // Caches `e` under `offset`. CacheEmpty once closed; the write error of a
  // changed entry that had to leave and could not be written.
  cust_error::Error Put(CacheBlockPtr e, int64_t offset);
  // Marks the block of a valid entry changed.
  void SetUpdate(int64_t offset);
  // Writes back every changed entry and closes the cache. Returns the first
  // write-back error; the entries are dropped all the same. Waits for each
  // block's own lock (with none of the cache's held), so it runs only once
  // the writers have stopped.
  cust_error::Error Flush();
  // Writes back every changed entry and keeps it cached (the auto-save and
  // an explicit flush: changed older blocks must not wait for eviction or
  // close to reach the disk). The first write-back error. Like Flush, it
  // waits for each block's own lock, so its caller holds none.
  cust_error::Error SaveChanged();
  // Writes back the changed block cached at `offset`, if any, and keeps it
  // cached: a change of an older block reaches the file before the write
  // that made it is acknowledged. Waits for the block's own lock, so its
  // caller holds none. The write-back error.
  cust_error::Error SaveAt(int64_t offset);
  // After close: write-backs have nowhere to go.
  void DetachStorage();

  // Keeping cached copies in step with writes that go to disk directly.
  // The block at `offset` was written whole from `written`: a different
  // cached object for it is dropped, so the next fetch reads the disk.
  void Written(int64_t offset, const RowBlockT* written);
  // Only the header at `offset` was written: a different cached object takes
  // those header fields and keeps its rows.
  void HeaderWritten(int64_t offset, const BlockInfoT& h, const RowBlockT* written);
  // The next link at `offset` was patched.
  void NextLinkWritten(int64_t offset, int64_t next);
  // The block at `offset` was freed or rewritten elsewhere.
  void Drop(int64_t offset);

  bool WriteFailed() const { return write_failed_.load(std::memory_order_relaxed); }
  int64_t Size() const { return size_; }
  int64_t Len() const;
  // Cached offsets, each part's from the most to the least recently used.
  std::vector<int64_t> Offsets() const;

 private:
  struct CacheItemT {
    int64_t next = -1;     // next less recently used
    int64_t preview = -1;  // next more recently used
    int64_t offset = 0;
    CacheBlockPtr block;
  };

  // Loads of places with the same index share a load lock and a change count.
  static constexpr size_t kPlaces = 256;
  // A cache of at least kShardFrom blocks is split by block number into
  // kShards parts, each with its own lock and least-recently-used order, so
  // readers of different blocks do not queue on one lock. A part holds the
  // places of whole load-lock indexes (kShards divides kPlaces).
  static constexpr size_t kShards = 8;
  static constexpr int64_t kShardFrom = 64;

  struct ShardT {
    mutable concurrency::SpinMutex mu;
    int64_t size = 0;  // capacity
    bool closed = false;
    std::vector<CacheItemT> Blocks;
    intintmap::Map MapBlocks = intintmap::Map::New(1, 0.6);
    int64_t start = -1;          // most recently used
    int64_t end = -1;            // least recently used
    std::vector<uint8_t> image;  // write-back image, used under mu
  };

  ShardT& ShardOf(int64_t offset) const;
  // Writes back the slot's changed block. On failure the entry stays valid
  // and changed; on success it ends invalid and clean.
  cust_error::Error FlushBlock(ShardT& s, int64_t slot, bool wait_for_block);
  // What a Put pushed out of the cache: destroyed by its owner after the
  // shard's lock is let go, so that no free runs under it.
  struct EvictedT {
    CacheBlockPtr entry;
    RowBlockPtr block;
  };
  // Put under the shard's lock.
  cust_error::Error PutLocked(ShardT& s, CacheBlockPtr e, int64_t offset, EvictedT& out);
  size_t PlaceOf(int64_t offset) const;
  // The place of `offset` changed on disk or in the cache. Caller holds the
  // lock of the place's shard; BeginFill reads the count under the place's
  // load lock alone.
  void Changed(int64_t offset) { stamps_[PlaceOf(offset)].fetch_add(1, std::memory_order_acq_rel); }
  // Flush's write-back of one entry once the cache is closed: waits for the
  // block's own lock, holding none of the cache's.
  cust_error::Error WriteBack(CacheBlockT& e, FS* fs, std::vector<uint8_t>& image);
  static void Up(ShardT& s, int64_t slot);
  static void Unlink(ShardT& s, int64_t slot);
  static void LinkFront(ShardT& s, int64_t slot);
  void NoteWriteFailure(const cust_error::Error& err);
  // The block of a valid entry for `offset`, or null; counts a change of
  // the place. Takes the shard's lock.
  RowBlockPtr CachedForChange(int64_t offset);
  // The slot of a valid entry whose block is `offset`, or -1. Caller holds
  // the shard's lock.
  static int64_t SlotOf(const ShardT& s, int64_t offset);

  const int64_t size_;
  const int64_t block_size_;
  std::atomic<FS*> dbFS;  // set under every shard's lock, read under one
  BlockJournalT* const journal_;
  UniCacheT* index_cache_;
  std::vector<std::unique_ptr<ShardT>> shards_;
  // Change counts, changed under a shard's lock.
  std::array<std::atomic<uint64_t>, kPlaces> stamps_{};
  std::array<std::mutex, kPlaces> place_mu_;  // load locks
  // Offsets of recent readers' misses that were not cached, one per slot
  // (block number modulo the slots: the cache's size, at most
  // kMaxMissedSlots, so that a large setting costs little up front); 0 is
  // no offset.
  static constexpr int64_t kMaxMissedSlots = 65536;
  const int64_t missed_slots_;
  std::unique_ptr<std::atomic<int64_t>[]> missed_;
  std::atomic<bool> write_failed_{false};
};

}  // namespace core
