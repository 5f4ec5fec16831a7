// Deleting rows and series.
//
// Deletions hold the series' writer lock and blockDBMutex for their whole
// run: they change the same write block, chain and series index as the
// writers, which hold the writer lock too (and blockDBMutex for anything
// but an append into a write block with room). Inside them
// the order is the row path's: a block's own lock, then the series entry's
// lock. The caches and the file are reached with no block lock held (the
// block cache's write-back takes its own lock before a block's).
//
// Removing a block clears its links, so every walk takes the next offset
// before it removes anything, and every walk is bounded by the blocks the
// data space holds: a chain that links back into itself is reported, never
// followed for ever.
#include <algorithm>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "core/engine/read_context.h"
#include "core/engine/blocks.h"
#include "core/engine/sorvik.h"
#include "core/types/block_layout.h"
#include "core/types/series_ids.h"
#include "foundation/config/config.h"
#include "foundation/cust_error/errors.h"
#include "foundation/logger/logger.h"

namespace core {

using cust_error::Error;
using cust_error::Result;

namespace {

Error ChainCycle(int64_t id) {
  return Error::WithContext(cust_error::BaseCorrupted,
                            "block chain of series " + std::to_string(id) + " does not end");
}

Error OtherSeries(const RowBlockT& b, int64_t id) {
  Error err = Error::WithContext(cust_error::DataInvalidTimeBlockId,
                                 "block " + std::to_string(b.BlockOffset) + " belongs to series " +
                                     std::to_string(b.Id) + ", not " + std::to_string(id));
  logger::ErrorLogger.Println(err.Text());
  return err;
}

Error FreedInChain(int64_t id, int64_t at) {
  return Error::WithContext(
      cust_error::BaseCorrupted,
      "chain of series " + std::to_string(id) + " reaches the free block " + std::to_string(at));
}

// No sound chain is longer than the data space has blocks.
int64_t WalkBound(BlocksT& bl) {
  FS* fs = bl.fs();
  if (fs == nullptr) return 0;
  Result<int64_t> n = fs->Stat();
  return n.ok() ? *n / bl.BlockSize() + 1 : 0;
}

bool IsWriteBlock(const RowBlockT& b, const RowBlockPtr& w) {
  return w && (&b == w.get() || b.BlockOffset == w->BlockOffset);
}

// Index of the first row in use at or after t.
int64_t FirstAtOrAfter(const RowBlockT& b, int64_t t) {
  const auto end = b.Rows.begin() + b.RowsInUse();
  return std::lower_bound(b.Rows.begin(), end, t,
                          [](const RowT& r, int64_t v) { return r.Time < v; }) -
         b.Rows.begin();
}

// Index of the row with time t, or -1.
int64_t Find(const RowBlockT& b, int64_t t) {
  const int64_t k = FirstAtOrAfter(b, t);
  return k < b.RowsInUse() && b.Rows[static_cast<size_t>(k)].Time == t ? k : -1;
}

// Takes row k out; the rows after it move down and the bounds follow.
void RemoveRow(RowBlockT& b, int64_t k) {
  const int64_t n = b.RowsInUse();
  std::move(b.Rows.begin() + k + 1, b.Rows.begin() + n, b.Rows.begin() + k);
  b.Rows[static_cast<size_t>(n - 1)] = RowT{};
  b.RowsMoved.store(true, std::memory_order_relaxed);
  b.Offset = n - 1;
  if (b.Offset > 0) {
    b.Min = b.Rows[0].Time;
    b.Max = b.Rows[static_cast<size_t>(b.Offset - 1)].Time;
  } else {
    b.Min = kEmptyMin;
    b.Max = kEmptyMax;
  }
}

// A block's rows changed: the summaries kept of it are stale.
void Forget(BlocksT& bl, const RowBlockT& b) {
  if (b.BlockOffset > 0) bl.mapIndexCache().Remove(b.BlockOffset);
  // The retention worker's note of the first block's bounds.
  if (b.PreviewBlock == kNoBlock) (void)bl.cacheFirstBlock().Delete(b.Id);
}

// Bounds of the ranges that begin or end at block `at` and named the row
// time `gone`, moved to the block's new bounds.
void MoveRangeBounds(BlockIndexT& m, int64_t at, int64_t gone, int64_t min, int64_t max) {
  std::vector<BlockSubIndexT>& ranges = m.MutableSubIndex();
  for (size_t k = 0; k < ranges.size(); ++k) {
    BlockSubIndexT& r = ranges[k];
    if (r.Min == gone && (r.S == at || k == 0)) r.Min = min;
    if (r.Max == gone && (r.E == at || k + 1 == ranges.size())) r.Max = max;
  }
}

// Cuts the row block b out of its chain. The cut moves the index's Max only
// when b was the chain's last block; when only the empty write block follows
// b, b held the newest row, and the newest is now the block before b.
Error CutRowBlock(BlocksT& bl, const RowBlockPtr& b, bool force, BlockIndexT& m, int64_t newest) {
  const int64_t id = b->Id;
  const int64_t prev = b->PreviewBlock;
  Result<int64_t> cut = bl.DelSelectBlock(*b, force);
  if (!cut.ok()) return cut.error();
  int64_t prev_max = kEmptyMax;
  if (prev != kNoBlock) {
    Result<RowBlockPtr> p = bl.GetBlockInfoByOffset(prev, id);
    if (!p.ok()) return p.error();
    prev_max = (*p)->Max;
  }
  std::lock_guard<std::mutex> l(m.mutex());
  if (m.Max() == newest) {
    m.SetMax(prev_max);
    std::vector<BlockSubIndexT>& ranges = m.MutableSubIndex();
    if (!ranges.empty() && ranges.back().Max == newest) ranges.back().Max = prev_max;
  }
  return {};
}

}  // namespace

// The deadline is worked out in 128 bits so that a limit near the largest
// duration does not wrap into the past.
concurrency::Context LocateLimit(concurrency::Clock* clock) {
  config::CfgT* cfg = config::Cfg();
  const int64_t limit = cfg != nullptr ? cfg->DTimeout() : 0;
  if (limit <= 0) return concurrency::Context::Background();
  const concurrency::Clock::time_point now = clock->Now();
  const __int128 deadline = static_cast<__int128>(now.time_since_epoch().count()) + limit;
  if (deadline > std::numeric_limits<int64_t>::max()) return concurrency::Context::Background();
  const concurrency::Clock::time_point at{
      concurrency::Clock::duration(static_cast<int64_t>(deadline))};
  return concurrency::Context::WithDeadline(concurrency::Context::Background(), at, clock);
}

Error Sorvik::DelRowInOperateBlock(const RowBlockPtr& w, int64_t time, BlockIndexT& m) {
  if (!w || blockList_ == nullptr) return cust_error::BaseNotOpened;
  BlocksT& bl = *blockList_;
  // The block before W gives the series' newest row once W is empty;
  // fetched before W's lock is taken.
  int64_t prev_max = kEmptyMax;
  if (w->Offset <= 1 && w->PreviewBlock != kNoBlock) {
    Result<RowBlockPtr> p = bl.GetBlockInfoByOffset(w->PreviewBlock, w->Id);
    if (!p.ok()) return p.error();
    prev_max = (*p)->Max;
  }
  std::lock_guard<std::mutex> wl(w->mx);
  const int64_t k = Find(*w, time);
  if (k < 0) return {};
  RemoveRow(*w, k);
  w->NeedUpdate.store(true, std::memory_order_release);
  Forget(bl, *w);

  std::lock_guard<std::mutex> ml(m.mutex());
  std::vector<BlockSubIndexT>& ranges = m.MutableSubIndex();
  if (w->Offset > 0) {
    m.AddRowCount(-1);
    if (time == m.Max()) m.SetMax(w->Max);
    if (time == m.Min()) m.SetMin(w->Min);
    MoveRangeBounds(m, w->BlockOffset, time, w->Min, w->Max);
    return {};
  }
  // W stays in the chain, and in the block count, as the series' last block.
  if (w->PreviewBlock == kNoBlock) {
    m.SetMax(kEmptyMax);
    m.SetMin(kEmptyMin);
    m.SetRowCount(0);
    if (!ranges.empty()) {
      ranges.back().Max = kEmptyMax;
      ranges.back().Min = kEmptyMin;
    }
    return {};
  }
  m.AddRowCount(-1);
  m.SetMax(prev_max);
  if (!ranges.empty()) ranges.back().Max = prev_max;
  return {};
}

Error Sorvik::DelRowInBlock(const RowBlockPtr& b, int64_t time, BlockIndexT& m) {
  if (!b || blockList_ == nullptr) return cust_error::BaseNotOpened;
  BlocksT& bl = *blockList_;
  if (b->Class != kClassRows) return cust_error::DataClassMissMatch;
  if (Error err = bl.GetBlockData(*b)) return err;
  int64_t min, max, left;
  {
    std::lock_guard<std::mutex> l(b->mx);
    const int64_t k = Find(*b, time);
    if (k < 0) return cust_error::DataRecNotFound;
    RemoveRow(*b, k);
    left = b->Offset;
    min = b->Min;
    max = b->Max;
    // An emptied block keeps the time of its last row while it is cut out:
    // the cut finds the range that counts it by its bounds.
    if (left == 0) b->Min = b->Max = time;
  }
  Forget(bl, *b);
  if (left > 0) {
    if (Error err = bl.MarkChanged(*b)) return err;
    std::lock_guard<std::mutex> l(m.mutex());
    m.AddRowCount(-1);
    if (time == m.Max()) m.SetMax(max);
    if (time == m.Min()) m.SetMin(min);
    MoveRangeBounds(m, b->BlockOffset, time, min, max);
    return {};
  }
  {
    std::lock_guard<std::mutex> l(m.mutex());
    m.AddRowCount(-1);
  }
  Error err = CutRowBlock(bl, b, true, m, time);
  {
    std::lock_guard<std::mutex> l(b->mx);
    b->Min = kEmptyMin;
    b->Max = kEmptyMax;
  }
  // A block the cut left in the chain must not keep the row on disk.
  if (err && b->Delete == 0) {
    if (Error werr = bl.MarkChanged(*b)) logger::ErrorLogger.Println(werr.Text());
  }
  return err;
}

Result<int64_t> Sorvik::DelRows(int64_t id, int64_t timeStart, int64_t timeEnd) {
  // Only the catalogue deletes in the reserved series, through DelRowsHeld.
  if (id <= EndReservedId) return Error(cust_error::SeriesInvalidId);
  if (blockList_ == nullptr) return Error(cust_error::BaseNotOpened);
  const uint64_t mark = ChangesMarkedHere();
  Result<int64_t> n = Error(cust_error::BaseNotOpened);
  {
    MapIndexBlockT::Entry m = blockList_->mapIndex().Load(id);
    std::unique_lock<std::mutex> series;
    if (m) series = std::unique_lock<std::mutex>(m->writeMutex());
    std::lock_guard<std::mutex> file(blockList_->blockDBMutex());
    n = DelRowsHeld(id, timeStart, timeEnd);
  }
  // The older blocks the deletion changed reach the file before the answer.
  (void)WriteChangedSince(mark);
  return n;
}

Result<int64_t> Sorvik::DelRowsHeld(int64_t id, int64_t timeStart, int64_t timeEnd) {
  if (blockList_ == nullptr || blockList_->isClose()) return Error(cust_error::BaseNotOpened);
  BlocksT& bl = *blockList_;
  RowBlockPtr w = bl.operateBlocks().Load(id);
  if (id != SeriesInfoId && !w) return Error(cust_error::DataRecNotFound);

  Result<int64_t> at = bl.GetIndexBlockByTime(id, timeStart, LocateLimit(clock()));
  if (!at.ok()) return at.error();
  if (*at == kNoBlock) return Error(cust_error::DataRecNotFound);
  Result<RowBlockPtr> first = bl.GetBlockInfoByOffset(*at, id);
  if (!first.ok()) return first.error();
  RowBlockPtr b = *first;
  if (b->Id != id) return OtherSeries(*b, id);
  MapIndexBlockT::Entry m = bl.mapIndex().Load(id);
  if (!m) return Error(cust_error::SeriesIndexNotFound);

  int64_t count = 0;
  const int64_t bound = WalkBound(bl);
  for (int64_t steps = 0;; ++steps) {
    if (steps > bound) return ChainCycle(id);
    if (b->BlockOffset <= 0) return Error(cust_error::DataRecNotFound);
    if (b->Id != id) return OtherSeries(*b, id);
    if (b->Delete != 0) return FreedInChain(id, b->BlockOffset);
    // Taken before anything removes b: a removed block links nowhere.
    int64_t next = b->NextBlock;

    if (b->Class == kClassRows) {
      if (next != kNoBlock && b->Min >= timeStart && b->Max <= timeEnd) {
        const int64_t rows = b->Offset;
        if (Error err = CutRowBlock(bl, b, false, *m, b->Max)) return err;
        count += rows;
      } else if (b->Max >= timeStart) {
        const bool in_w = IsWriteBlock(*b, w);
        if (!in_w) {
          if (Error err = bl.GetBlockData(*b)) return err;
        }
        const int64_t k = FirstAtOrAfter(*b, timeStart);
        while (k < b->RowsInUse()) {
          const int64_t before = b->Offset;
          const int64_t tr = b->Rows[static_cast<size_t>(k)].Time;
          if (tr > timeEnd) return count;
          Error err = in_w ? DelRowInOperateBlock(w, tr, *m) : DelRowInBlock(b, tr, *m);
          if (err) return err;
          // Without progress the loop would never end.
          if (b->Offset >= before) {
            return Error::WithContext(cust_error::BaseBlockDataCorrupt,
                                      "row " + std::to_string(tr) + " of block " +
                                          std::to_string(b->BlockOffset) + " stays");
          }
          ++count;
        }
      }
    } else if (b->Class == kClassBlob) {
      const bool head = b->Offset != 0 && BlobPart(b->Offset) == 1;
      // Records lie in time order: none after this one is in the range.
      if (head && b->Min > timeEnd) return count;
      if (head && b->Min >= timeStart) {
        Result<int64_t> after = bl.DelSelectBlock(*b, true);
        if (!after.ok()) return after.error();
        bl.mapIndexCache().Remove(b->BlockOffset);
        ++count;
        next = *after;
      } else if (head && next != kNoBlock) {
        next = b->Max;  // past the record's later parts
      }
    } else {
      return Error(cust_error::IncorrectInvalidSeriesClass);
    }

    if (next == kNoBlock) return count;
    Result<RowBlockPtr> n = bl.GetBlockInfoByOffset(next, id);
    if (!n.ok()) return n.error();
    b = *n;
  }
}

Error Sorvik::DelSeriesRecordHeld(int64_t id) {
  if (blockList_ == nullptr) return cust_error::BaseNotOpened;
  BlocksT& bl = *blockList_;
  MapSeries& ms = bl.mapSeries();
  if (!ms.LoadSeries(id).second) return cust_error::IncorrectSeriesNotFound;
  // Without an entry of the system series no record was ever stored.
  if (bl.mapIndex().Load(SeriesInfoId)) {
    Result<int64_t> n = DelRowsHeld(SeriesInfoId, id, id);
    if (!n.ok() && !cust_error::Is(n.error(), cust_error::DataRecNotFound)) return n.error();
  }
  ms.DelSeries(id);
  return {};
}

Error Sorvik::DelSeries(int64_t id) {
  if (id <= EndReservedId) return cust_error::SeriesInvalidId;
  if (blockList_ == nullptr) return cust_error::BaseNotOpened;
  BlocksT& bl = *blockList_;
  MapIndexBlockT::Entry writing = bl.mapIndex().Load(id);
  std::unique_lock<std::mutex> series;
  if (writing) series = std::unique_lock<std::mutex>(writing->writeMutex());
  {
    // Every writer of the catalogue takes blockDBMutex before the
    // catalogue's own lock, so holding it here keeps them all out while the
    // series' blocks, entry and record go.
    std::lock_guard<std::mutex> file(bl.blockDBMutex());
    if (bl.isClose()) return cust_error::BaseNotOpened;
    if (MapIndexBlockT::Entry m = bl.mapIndex().Load(id)) {
      int64_t at;
      {
        std::lock_guard<std::mutex> l(m->mutex());
        at = m->S();
      }
      const int64_t bound = WalkBound(bl);
      for (int64_t steps = 0; at != kNoBlock; ++steps) {
        if (steps > bound) return ChainCycle(id);
        Result<RowBlockPtr> b = bl.GetBlockInfoByOffset(at, id);
        if (!b.ok()) return b.error();
        RowBlockT& x = **b;
        // A block of another series met on the way is not this one's to free.
        const int64_t next = x.NextBlock;
        if (x.Id != id) {
          at = next;
          continue;
        }
        // Freeing it again would list it twice in the free list.
        if (x.Delete != 0) return FreedInChain(id, at);
        Result<int64_t> after = bl.DelSelectBlock(x, true);
        if (!after.ok()) return after.error();
        at = x.Class == kClassBlob ? *after : next;
      }
      if (Error err = bl.mapIndex().Delete(id)) return err;
      if (Error err = bl.cacheFirstBlock().Delete(id);
          err && !cust_error::Is(err, cust_error::IncorrectSeriesNotFound)) {
        return err;
      }
    }
    // A write block whose chain was never placed has nothing to free.
    (void)bl.operateBlocks().Delete(id);
    if (Error err = DelSeriesRecordHeld(id)) return err;
  }
  bl.mapIndex().DebounceSave();
  return {};
}

}  // namespace core
