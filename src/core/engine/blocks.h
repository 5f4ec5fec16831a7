// BlocksT: the block set of an open base, everything the engine instance
// holds about its data space: the storage and the block-file lock, the write
// blocks, the free-block list, the block index, the block cache, the two small
// caches and the series catalogue. Owned by the engine instance (Sorvik).
//
// Lock order on the data path: a series' writer lock (its index entry's
// writeMutex; one at a time), blockDBMutex, a block's own lock, a block index
// entry's lock; inside them the index lock, a place's load lock of the block
// cache, the block cache's lock, a cache entry's lock, the block journal's
// lock (a block rewritten in place), the storage's own lock.
// Everything that changes a series' rows or chain holds its writer lock;
// blockDBMutex guards what series share (placement and the free list, the
// write-block table's changes, the catalogue, links between blocks), so an
// append into a write block with room takes the writer lock and the block's
// and entry's own locks only. A roll-over on the row path (RollOverAside)
// holds blockDBMutex only to reserve the new block's place, writes that
// block with the writer lock alone, then links it under the block's own
// lock, never holding both. Readers take neither: they copy each block
// under its own lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base_fs/fs.h"
#include "core/base_record/base.h"
#include "core/block_cache/block_journal.h"
#include "core/block_cache/block_store.h"
#include "core/block_cache/cache.h"
#include "core/block_cache/row_block.h"
#include "core/block_index/map_index_block.h"
#include "core/cache/cache.h"
#include "core/cache/first_block_cache.h"
#include "core/catalogue/map_series.h"
#include "core/engine/sorvik.h"
#include "core/write_blocks/write_blocks.h"
#include "core/free_list/block_placement.h"
#include "core/free_list/free_list.h"
#include "core/index_maintenance/index_maintenance.h"
#include "foundation/concurrency/context.h"
#include "foundation/cust_error/error.h"
#include "foundation/cust_error/result.h"

namespace core {

// What the engine instance's opener fills in before Open.
struct BlocksOptions {
  BaseT* base = nullptr;
  int64_t rows_per_block = 200;
  int64_t max_size = 0;          // bytes
  int64_t read_cache_size = 0;   // blocks; 0 or less: 100
  int64_t index_cache_size = 0;  // items; 0 or less: 10
  bool use_index_cache = false;
  bool auto_add_series = false;
  OpenFsFn open_fs;  // empty: BaseInterface::OpenFile; tests wrap the storage
  MapIndexBlockT::Options index;
  IndexFileIo io;  // the ".dmi" writer's hooks
  // Where the catalogue keeps its records; null: it reads and writes none.
  CatalogueStoreT* catalogue = nullptr;
};

class BlocksT final : public SystemSeriesOffsetT {
 public:
  explicit BlocksT(BlocksOptions opts);
  ~BlocksT() override;
  BlocksT(const BlocksT&) = delete;
  BlocksT& operator=(const BlocksT&) = delete;

  // Opens the free list, the storage, the info block, the index and the
  // catalogue and loads every series' write block. On failure whatever it
  // opened is closed again.
  cust_error::Error Open(Sorvik* instance, const std::string& stem);

  // Offset of a block at or before the block of the series' chain that holds
  // `t`; readers walk forwards from it. -1 with every error.
  // GetIndexBlockByTime is for callers on the write path, which hold
  // blockDBMutex (and may hold the write block's lock): no header changes
  // under them. ReadIndexBlockByTime is for readers that hold no block's
  // lock: every header it looks at is copied under its block's own lock.
  cust_error::Result<int64_t> GetIndexBlockByTime(int64_t id, int64_t t,
                                                  const concurrency::Context& ctx);
  cust_error::Result<int64_t> ReadIndexBlockByTime(int64_t id, int64_t t,
                                                   const concurrency::Context& ctx);
  // The series' write block with room, rolled over first when full. Callers
  // hold blockDBMutex.
  cust_error::Result<RowBlockPtr> GetLastBlockById(int64_t id, bool update_index);
  // Rolls the series' full write block `b` over for a caller that holds the
  // series' writer lock and no other lock: blockDBMutex only while a place
  // is reserved, the new block written beside other writers, then the link
  // under b's own lock. A full base recycles under blockDBMutex here too.
  // False when b is not a full row block or a place needs the full path (a
  // full volume, a failed write, nothing to recycle). With `run` (a writer
  // adding many rows) the place comes from a run of the series' own at the
  // end of the data space, so that b and the new block go out in one write;
  // the caller that starts a run fills its places first (FillRun).
  cust_error::Result<bool> RollOverAside(RowBlockT& b, bool run = false);
  // Caches the series' first block and the one after it, which a cut of
  // the first reads, with no lock of the base held. Only a help: the cut
  // reads them itself when they left the cache meanwhile.
  void PreloadOldest(int64_t id);
  // Lists the places of runs that no roll-over took (BlockPlacerT::ReleaseRuns).
  cust_error::Error ReleaseRuns();
  // A series' first block, made its write block; registers an unknown series.
  cust_error::Result<RowBlockPtr> AddNewBlockIndex(int64_t id, bool update_index);

  // Allocation, rewriting and freeing of blocks.
  cust_error::Result<int64_t> NextBlockForWrite(int64_t id);
  WrittenBlockT WriteNewBlock(RowBlockT& b);
  cust_error::Error AddBlock(RowBlockT& b, int64_t id, int64_t position, bool update_index);
  cust_error::Error InsertBlock(RowBlockT& b, int64_t id);
  cust_error::Error UpdateBlock(RowBlockT& b);
  // The write error (also logged) or none.
  cust_error::Error WriteIncompleteBlock(RowBlockT& b);
  // The header fields change under the block's own lock, as readers copy
  // them under it; `own_held`: the caller holds that lock already. Without
  // `list` the freed place is the caller's, who takes it at once.
  cust_error::Error MarkAsDelBlock(RowBlockT& b, bool own_held = false, bool list = true);
  cust_error::Result<int64_t> DelSelectBlock(RowBlockT& b, bool force, bool list = true);
  cust_error::Error DelLastBlock(RowBlockT& b, BlockIndexT& m);
  // Writes back every write block that has a place (close); the first
  // write failure.
  cust_error::Error Flush();

  // Block reads through the cache; `id` names the series whose write block
  // may be the block asked for.
  cust_error::Result<RowBlockPtr> GetBlockInfoByOffset(int64_t offset, int64_t id);
  // For readers that hold no block's lock (see BlockStoreT::GetBlockInfoForRead).
  cust_error::Result<RowBlockPtr> ReadBlockInfoByOffset(int64_t offset, int64_t id);
  cust_error::Error GetBlockData(RowBlockT& b);
  cust_error::Result<RowBlockPtr> GetBlockFullData(int64_t offset, int64_t id);
  cust_error::Error WriteBlockInfo(RowBlockT& b);
  // Lists a block of rows that is not the write block in its series' block
  // list: at the end (a roll-over), or `anywhere` (a block put between two).
  void ListBlock(int64_t id, int64_t time, int64_t at, bool anywhere = false);
  // Marks a changed older block: dirty in the cache when it holds it and
  // listed for WriteChanged, else written at once. `front_moved` false
  // says the block's first time is as it was (a row replaced in place).
  cust_error::Error MarkChanged(RowBlockT& b, bool front_moved = true);
  // Writes every listed older block (each once, however many rows changed
  // it) before the write that changed it is acknowledged, so that a kill
  // loses nothing outside the write blocks; the block cache keeps them as
  // a read cache. A caller whose block another thread is writing waits for
  // that write. Callers hold no block's lock. The first write error (also
  // logged); a block that failed stays changed in the cache.
  cust_error::Error WriteChanged();
  // Blocks the calling thread has listed (MarkChanged) in any base.
  static uint64_t ChangesMarkedHere();

  // Converts one series' blob records of a version 2 base to version 3.
  cust_error::Error blobToV3(BlockIndexT& m);

  // Auto-save scanner: runs until `ctx` is cancelled; scans are paced by
  // `clock`, ages are UnixSeconds(clock) against each block's LastUpdate.
  void CheckOlderForSave(const concurrency::Context& ctx, concurrency::Clock::duration d,
                         concurrency::Clock::duration i, concurrency::Clock* clock);

  // Setting the maximum size again lets the data space grow again.
  void SetMaxSize(int64_t size);

  // Close steps, in the order the engine instance runs them.
  cust_error::Error FlushCache();
  cust_error::Error CloseIndex();
  cust_error::Error CloseData();
  cust_error::Error CloseFreeList();

  // SystemSeriesOffsetT: the info block's first block of the system series.
  int64_t SystemSeriesOffset() override;
  cust_error::Error UpdateSystemSeriesOffset(int64_t offset) override;

  // A fresh in-memory block of this base's size.
  RowBlockPtr NewBlock(int64_t id, uint8_t cls) const;

  std::mutex& blockDBMutex() { return blockDBMutex_; }
  // blockDBMutex for a writer, counted while it waits, so that a writer that
  // lets the lock go between runs of rows lets the waiting ones in first
  // (LetWaitersIn) instead of taking it straight back. A waiter runs
  // `before_wait` (when given) once it finds the lock busy, then spins for
  // up to 50 us before it sleeps.
  std::unique_lock<std::mutex> LockFile(const std::function<void()>& before_wait = {});
  void LetWaitersIn();
  // Runs `step`, which needs blockDBMutex (held in `file`), again while it
  // fails only because every series with a block to recycle is being
  // written (ErrRecycleBusy): the lock goes between tries, so that they can
  // finish their run. About a second at most, then the base counts as full
  // (ErrNoFreeSpace). `step` must change nothing when it fails that way.
  // A step that takes blockDBMutex itself comes with a `file` whose lock
  // and unlock do nothing (NoLockT).
  struct NoLockT {
    void lock() {}
    void unlock() {}
  };
  template <class Lock, class Step>
  static auto WhileRecycleBusy(Lock& file, Step step) -> decltype(step()) {
    auto busy = [](const auto& r) { return !r.ok() && cust_error::Is(r.error(), ErrRecycleBusy); };
    auto out = step();
    for (int tries = 0; tries < 5000 && busy(out); ++tries) {
      file.unlock();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      file.lock();
      out = step();
    }
    if (busy(out)) return cust_error::Error(ErrNoFreeSpace);
    return out;
  }
  FS* fs() { return fs_.get(); }
  BaseT* base() { return opts_.base; }
  Sorvik* refBase() { return refBase_.load(); }
  void ClearRefBase() { refBase_.store(nullptr); }
  BlockT& operateBlocks() { return operateBlocks_; }
  DeleteBlockT& DeleteBlocks() { return DeleteBlocks_; }
  // Blocks freed since the open: readers that take no lock compare it to
  // tell whether a place they copied may have been handed out again.
  uint64_t Frees() const { return frees_.load(); }
  MapIndexBlockT& mapIndex() { return mapIndex_; }
  UniCacheT& mapIndexCache() { return mapIndexCache_; }
  MapSeries& mapSeries() { return *mapSeries_; }
  CacheT* CacheBlock() { return CacheBlock_.get(); }
  BlockStoreT* store() { return store_.get(); }
  IndexMaintenanceT* maint() { return maint_.get(); }
  FirstBlockCacheT& cacheFirstBlock() { return cacheFirstBlock_; }
  int64_t BlockDataSize() const { return BlockDataSize_; }
  int64_t BlockSize() const { return BlockSize_; }
  int64_t size() const { return size_.load(); }
  bool isFreeSizeEnd() const { return placer_ != nullptr && placer_->IsFreeSizeEnd(); }
  bool isClose() const { return isClose_.load(); }
  void SetClose(bool v) { isClose_.store(v); }
  bool AutoAddSeries() const { return opts_.auto_add_series; }
  int64_t CachedSeriesForTest() const { return cached_series_; }

  // Check and repair: opens the storage alone and builds the caches over it.
  // The free list, the index and the catalogue stay unopened; the scan loads
  // what it needs. On failure nothing stays open.
  cust_error::Error OpenStore(Sorvik* instance);

 private:
  cust_error::Error OpenSteps(const std::string& stem);
  cust_error::Error OpenStorage();  // the storage and the caches over it
  cust_error::Error LoadWriteBlocks();
  cust_error::Result<int64_t> LocateByTime(int64_t id, int64_t t, const concurrency::Context& ctx,
                                           bool reader);
  cust_error::Result<BlockInfoT> HeaderAt(int64_t at, int64_t id, bool reader);
  // The block the series' block list gives for `t`, checked against its
  // header (`first` when a complete list has none before t); none when the
  // list knows no block that fits.
  std::optional<int64_t> FromTimes(BlockIndexT& e, int64_t id, int64_t t, int64_t first,
                                   bool reader, const concurrency::Context& ctx);
  // Fills an incomplete block list from the chain (an entry from the index
  // file); gives up on anything odd, which the walk then meets.
  void FillTimes(BlockIndexT& e, int64_t id, bool reader, const concurrency::Context& ctx);
  // One walk; `moved` is set when a reader's walk met a block that retention
  // or a deletion gave to another series meanwhile.
  cust_error::Result<int64_t> LocateOnce(int64_t id, int64_t t, const concurrency::Context& ctx,
                                         bool reader, bool* moved);
  cust_error::Error LinkToNewPlace(int64_t id, bool blob, int64_t place, int64_t* last);
  cust_error::Error RollOver(RowBlockT& b, bool update_index);
  // `fresh`, when given, is the new block right after b: both are written
  // in one go, b first in the file.
  cust_error::Error LinkRolledOver(RowBlockT& b, int64_t next, bool update_index,
                                   const RowBlockT* fresh = nullptr);
  void Placed(RowBlockT& b, bool update_index);
  int64_t MaxBlocks();  // blocks the data space holds, bounds chain walks
  void CloseOpened();
  // `lock_blocks`: each copy of the successor's header changes under its
  // lock (readers copy it under it), except `held`, whose lock the caller
  // holds already (it holds no other block's).
  cust_error::Error SetSuccessorPreview(int64_t succ, int64_t id, int64_t preview,
                                        bool lock_blocks = false,
                                        const RowBlockT* held = nullptr);

  BlocksOptions opts_;
  const int64_t BlockDataSize_;
  const int64_t BlockSize_;
  std::atomic<int64_t> size_;
  std::atomic<bool> isClose_{true};
  std::atomic<Sorvik*> refBase_{nullptr};
  int64_t cached_series_ = 0;

  std::mutex blockDBMutex_;
  // Older blocks changed in the cache and not yet written (MarkChanged).
  // changed_mu_ is taken under every other lock of the write path;
  // write_changed_mu_ under none: a WriteChanged holds it while it writes
  // what it took from the list, so that a later caller, whose blocks it may
  // have taken, waits for them. changed_pending_ counts the offsets listed
  // or taken and not yet written.
  std::mutex changed_mu_;
  std::vector<int64_t> changed_;
  std::atomic<int64_t> changed_pending_{0};
  std::mutex write_changed_mu_;
  std::atomic<int> file_waiting_{0};
  std::atomic<uint64_t> frees_{0};
  // The last roll-over aside took a recycled place: the next ones likely
  // recycle too, and preload what the cut reads (PreloadOldest).
  std::atomic<bool> recycling_{false};
  std::unique_ptr<FS> fs_;
  std::unique_ptr<BlockJournalT> journal_;  // outlives the cache and the store
  BlockT operateBlocks_;
  DeleteBlockT DeleteBlocks_;
  MapIndexBlockT mapIndex_;
  UniCacheT mapIndexCache_;
  std::unique_ptr<MapSeries> mapSeries_;
  std::unique_ptr<CacheT> CacheBlock_;
  std::unique_ptr<BlockStoreT> store_;
  std::unique_ptr<BlockPlacerT> placer_;
  std::unique_ptr<IndexMaintenanceT> maint_;
  FirstBlockCacheT cacheFirstBlock_;
};

}  // namespace core
