// Inserting rows that are not newer than a series' newest row: placing them
// into the older blocks of the chain, splitting full blocks, adding blocks
// between and before them.
//
// Every step that changes an older block in memory holds that block's own
// lock while it does (the write block's lock is the caller's). The cache
// and the file are reached once the lock is let go: the cache's write-back
// at close takes its own lock before a block's. Series index changes are
// made under the entry's lock, taken after every block lock has been let
// go. Blocks shared with the cache are changed in place and then marked
// changed, or written at once when the cache does not hold them; a marked
// block is written before the write that changed it is acknowledged
// (BlocksT::WriteChanged).
#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "core/engine/block_view.h"
#include "core/engine/blocks.h"
#include "core/engine/read_context.h"
#include "core/engine/sorvik.h"
#include "core/types/block_layout.h"
#include "foundation/cust_error/errors.h"
#include "foundation/logger/logger.h"

namespace core {

using cust_error::Error;
using cust_error::Result;

namespace {

using Slot = std::array<uint8_t, 8>;
using InsertResult = Sorvik::InsertResult;

const cust_error::ErrorEntry ErrInvalidTimeIndex{cust_error::kPlainErrors, 0, "ErrInvalidTimeIndex",
                                                 "invalid time index"};

bool ByTime(const RowT& r, int64_t t) { return r.Time < t; }

class InserterT {
 public:
  InserterT(Sorvik& db, const RowBlockPtr& w, BlockIndexT& m, int64_t id, int64_t t,
            const cross_def::Value& value, QualityT q)
      : db_(db),
        bl_(db.GetBlockList()),
        wp_(w),
        w_(*w),
        m_(m),
        id_(id),
        t_(t),
        value_(value),
        q_(q),
        rows_(bl_.BlockDataSize()) {}

  // `clock` times the locating of the block (LocateLimit).
  Result<InsertResult> Run(concurrency::Clock* clock);

 private:
  // The block the walk starts at: at or before the one that takes the row.
  Result<RowBlockPtr> Start(concurrency::Clock* clock);
  Result<Slot> MakeSlot() const;
  bool OutOfRoom() const;
  // A new block would be placed by recycling the oldest block of a series,
  // which for this series is its first block.
  bool WouldRecycle() const { return OutOfRoom() && !bl_.DeleteBlocks().Check(); }
  bool HasRoom(const RowBlockT& b) const { return b.Offset < rows_; }
  // The block's own lock, unless it is the write block, whose lock the
  // caller holds.
  std::unique_lock<std::mutex> Hold(RowBlockT& b) {
    if (&b == &w_) return {};
    return std::unique_lock<std::mutex>(b.mx);
  }
  // A block of the series through the cache, with the write block the
  // caller already holds.
  Result<RowBlockPtr> Fetch(int64_t offset) {
    return bl_.store()->GetBlockInfoByOffset(offset, wp_);
  }
  Result<RowBlockPtr> Next(const RowBlockT& b);
  Error CheckSeries(const RowBlockT& b) const;
  Error LoadRows(RowBlockT& b);
  // The changed block reaches the file: through the cache, or at once.
  // `header_kept`: b's times, count and links are as they were (a row
  // replaced in place), so nothing that notes them is stale.
  Error Changed(RowBlockT& b, bool header_kept = false);
  // The row at the stored time in block b takes the row's value and quality,
  // whatever path found it; `held` is b's lock (Hold), let go before Changed.
  Error Replaced(RowBlockT& b, RowT& stored, const Slot& slot, std::unique_lock<std::mutex> held);
  void Forget(int64_t offset);

  Result<InsertResult> InBlock(const RowBlockPtr& b);
  Result<InsertResult> Split(const RowBlockPtr& b, size_t k, const Slot& slot);
  Result<RowBlockPtr> Between(const RowBlockPtr& b, const RowBlockPtr& n);
  Error First(const RowBlockPtr& b);
  Result<int> Reorder(const RowBlockPtr& b);
  RowBlockPtr OneRowBlock(const RowBlockT& like, int64_t prev, int64_t next, const Slot& slot);

  // Under the entry's lock.
  void Widen(int64_t at, int64_t t);
  Error CountBlockAfter(int64_t prev, const RowBlockT& x);

  Sorvik& db_;
  BlocksT& bl_;
  const RowBlockPtr& wp_;
  RowBlockT& w_;
  BlockIndexT& m_;
  const int64_t id_;
  const int64_t t_;
  const cross_def::Value& value_;
  const QualityT q_;
  const int64_t rows_;
};

Result<Slot> InserterT::MakeSlot() const {
  BaseT* base = db_.DB();
  if (base == nullptr) return cust_error::BaseNotOpened;
  Result<cross_def::Bytes> bytes = base->Converter().ValToBinary(value_);
  if (!bytes.ok()) return bytes.error();
  Slot slot{};
  std::copy_n(bytes->begin(), std::min(bytes->size(), slot.size()), slot.begin());
  return slot;
}

bool InserterT::OutOfRoom() const {
  if (bl_.isFreeSizeEnd()) return true;
  FS* fs = bl_.fs();
  if (fs == nullptr) return true;
  Result<int64_t> size = fs->Stat();
  if (!size.ok()) return false;  // the allocation that follows reports it
  return static_cast<__int128>(*size) + bl_.BlockSize() >= bl_.size();
}

Error InserterT::CheckSeries(const RowBlockT& b) const {
  if (b.Id != id_) {
    Error err =
        Error::WithContext(cust_error::DataInvalidTimeBlockId,
                           "block " + std::to_string(b.BlockOffset) + " belongs to series " +
                               std::to_string(b.Id) + ", not " + std::to_string(id_));
    logger::ErrorLogger.Println(err.Text());
    return err;
  }
  if (b.Class != kClassRows) return cust_error::DataClassMissMatch;
  return {};
}

Error InserterT::LoadRows(RowBlockT& b) {
  if (Error err = bl_.store()->GetBlockData(b, &w_)) return err;
  if (static_cast<int64_t>(b.Rows.size()) < rows_ || b.DamagedOffset()) {
    return Error::WithContext(
        cust_error::BaseBlockDataCorrupt,
        "block " + std::to_string(b.BlockOffset) + " counts " + std::to_string(b.Offset) + " rows");
  }
  return {};
}

Result<RowBlockPtr> InserterT::Next(const RowBlockT& b) {
  if (b.NextBlock == kNoBlock) return Error(ErrInvalidTimeIndex);
  Result<RowBlockPtr> n = Fetch(b.NextBlock);
  if (!n.ok()) return n.error();
  if (Error err = CheckSeries(**n)) return err;
  return n;
}

void InserterT::Forget(int64_t offset) {
  if (offset > 0) bl_.mapIndexCache().Remove(offset);
}

Error InserterT::Changed(RowBlockT& b, bool header_kept) {
  if (!header_kept) {
    Forget(b.BlockOffset);
    // The retention worker's note of the first block's bounds is stale now.
    if (b.PreviewBlock == kNoBlock) (void)bl_.cacheFirstBlock().Delete(id_);
  }
  if (&b == &w_) {
    w_.NeedUpdate.store(true, std::memory_order_release);
    return {};
  }
  return bl_.MarkChanged(b, !header_kept);
}

Error InserterT::Replaced(RowBlockT& b, RowT& stored, const Slot& slot,
                          std::unique_lock<std::mutex> held) {
  ReplaceRow(stored, slot, q_);
  b.RowsMoved.store(true, std::memory_order_relaxed);
  held = {};
  return Changed(b, true);
}

void InserterT::Widen(int64_t at, int64_t t) {
  if (t < m_.Min()) m_.SetMin(t);
  for (BlockSubIndexT& r : m_.MutableSubIndex()) {
    if (r.S == at && t < r.Min) r.Min = t;
    if (r.E == at && t > r.Max) r.Max = t;
  }
}

// Counts block x, just linked after `prev` (-1: in front of the chain), in
// the range that holds prev, and splits that range once it is full.
Error InserterT::CountBlockAfter(int64_t prev, const RowBlockT& x) {
  m_.AddCount(1);
  std::vector<BlockSubIndexT>& ranges = m_.MutableSubIndex();
  const int64_t at = x.BlockOffset;
  if (ranges.empty()) {
    ranges.push_back({1, at, at, x.Min, x.Max});
    return {};
  }
  size_t k = ranges.size();
  if (prev == kNoBlock) {
    k = 0;
  } else {
    for (size_t i = 0; i < ranges.size() && k == ranges.size(); ++i) {
      if (ranges[i].S == prev || ranges[i].E == prev) k = i;
    }
    // prev inside a range: x's rows lie within that range's times.
    for (size_t i = 0; i < ranges.size() && k == ranges.size(); ++i) {
      if (ranges[i].Min <= x.Min && x.Min <= ranges[i].Max) k = i;
    }
    if (k == ranges.size()) {
      k = 0;
      for (size_t i = 0; i < ranges.size(); ++i) {
        if (ranges[i].Min <= x.Min) k = i;
      }
    }
  }
  BlockSubIndexT& r = ranges[k];
  ++r.Count;
  if (prev == kNoBlock) {
    r.S = at;
  } else if (r.E == prev) {
    r.E = at;
  }
  r.Min = std::min(r.Min, x.Min);
  r.Max = std::max(r.Max, x.Max);
  if (r.Count >= bl_.mapIndex().index_block_size()) return bl_.maint()->ReCalcSubIndex(m_, k);
  return {};
}

RowBlockPtr InserterT::OneRowBlock(const RowBlockT& like, int64_t prev, int64_t next,
                                   const Slot& slot) {
  RowBlockPtr x = bl_.NewBlock(id_, like.Class);
  x->BlockOffset = 0;  // placed by the writer
  x->PreviewBlock = prev;
  x->NextBlock = next;
  x->Min = x->Max = t_;
  x->Offset = 1;
  x->Rows[0] = RowT{t_, slot, q_};
  return x;
}

// The row into block b, which is loaded and belongs to the series.
Result<InsertResult> InserterT::InBlock(const RowBlockPtr& b) {
  if (Error err = LoadRows(*b)) return err;
  Result<Slot> slot = MakeSlot();
  if (!slot.ok()) return slot.error();
  std::unique_lock<std::mutex> held = Hold(*b);
  std::span<RowT> rows(b->Rows.data(), static_cast<size_t>(rows_));

  if (HasRoom(*b)) {
    BlockInfoT h = b->Header();
    const int replaced = InsertVal(rows, h, t_, *slot, q_);
    b->RowsMoved.store(true, std::memory_order_relaxed);
    b->Min = h.Min;
    b->Max = h.Max;
    b->Offset = h.Offset;
    held = {};
    if (Error err = Changed(*b)) return err;
    std::lock_guard<std::mutex> l(m_.mutex());
    Widen(b->BlockOffset, t_);
    return InsertResult{b, replaced};
  }

  if (RowT* stored = FindRow(rows, t_)) {
    if (Error err = Replaced(*b, *stored, *slot, std::move(held))) return err;
    return InsertResult{b, 1};
  }
  const auto k =
      static_cast<size_t>(std::upper_bound(rows.begin(), rows.end(), t_,
                                           [](int64_t t, const RowT& r) { return t < r.Time; }) -
                          rows.begin());
  held = {};
  if (k == 0 || k >= rows.size()) return Error(ErrInvalidTimeIndex);
  return Split(b, k, *slot);
}

// Splits the full block b at row k: rows k.. move to a new block B2 after
// b, and the row becomes b's last. B2 reaches the file first, then b's whole
// image with its link to B2, then the links of B2's neighbours: a crash at
// any point leaves each row in exactly one block of the chain.
Result<InsertResult> InserterT::Split(const RowBlockPtr& b, size_t k, const Slot& slot) {
  if (b->PreviewBlock == kNoBlock && WouldRecycle()) {
    // The new block's place would be recycled from this very block.
    return cust_error::DataInsertDataOutDiapason;
  }
  const size_t n = static_cast<size_t>(rows_);
  RowBlockPtr b2 = bl_.NewBlock(id_, kClassRows);
  b2->BlockOffset = 0;
  b2->PreviewBlock = b->BlockOffset;
  b2->NextBlock = b->NextBlock;
  b2->Offset = static_cast<int64_t>(n - k);
  std::copy(b->Rows.begin() + static_cast<ptrdiff_t>(k),
            b->Rows.begin() + static_cast<ptrdiff_t>(n), b2->Rows.begin());
  b2->Min = b2->Rows[0].Time;
  b2->Max = b2->Rows[n - k - 1].Time;
  WrittenBlockT placed = bl_.WriteNewBlock(*b2);
  if (placed.err) return placed.err;
  const int64_t p = b2->BlockOffset;

  // b's own image, with the link to B2; undone in memory when it fails.
  const RowT kept = b->Rows[k];
  const BlockInfoT before = b->Header();
  {
    std::unique_lock<std::mutex> held = Hold(*b);
    b->Rows[k] = RowT{t_, slot, q_};
    b->RowsMoved.store(true, std::memory_order_relaxed);
    b->Offset = static_cast<int64_t>(k + 1);
    b->Max = t_;
    b->NextBlock = p;
  }
  if (Error err = bl_.UpdateBlock(*b)) {
    {
      std::unique_lock<std::mutex> held = Hold(*b);
      b->Rows[k] = kept;
      b->SetHeader(before, rows_);
    }
    if (Error ferr = bl_.MarkAsDelBlock(*b2)) logger::ErrorLogger.Println(ferr.Text());
    return err;
  }
  b->NeedUpdate.store(false, std::memory_order_release);
  Forget(b->BlockOffset);
  if (b->PreviewBlock == kNoBlock) (void)bl_.cacheFirstBlock().Delete(id_);

  Error count_err;
  {
    std::lock_guard<std::mutex> l(m_.mutex());
    count_err = CountBlockAfter(b->BlockOffset, *b2);
  }
  // Rewrites B2 where it lies and points the successor back at it.
  if (Error err = bl_.InsertBlock(*b2, id_)) return err;
  Forget(b2->NextBlock);
  if (b2->BlockOffset != p) {
    // The volume filled up under the rewrite: B2 moved.
    std::lock_guard<std::mutex> l(m_.mutex());
    for (BlockSubIndexT& r : m_.MutableSubIndex()) {
      if (r.S == p) r.S = b2->BlockOffset;
      if (r.E == p) r.E = b2->BlockOffset;
    }
  }
  if (count_err) return count_err;
  return InsertResult{b, 0};
}

// A new one-row block between the full blocks b and n.
Result<RowBlockPtr> InserterT::Between(const RowBlockPtr& b, const RowBlockPtr& n) {
  if (b->PreviewBlock == kNoBlock && WouldRecycle()) return cust_error::DataInsertDataOutDiapason;
  Result<Slot> slot = MakeSlot();
  if (!slot.ok()) return slot.error();
  RowBlockPtr x = OneRowBlock(*b, b->BlockOffset, n->BlockOffset, *slot);
  if (Error err = bl_.InsertBlock(*x, id_)) return err;
  x->NeedUpdate.store(false, std::memory_order_release);
  Forget(b->BlockOffset);
  Forget(n->BlockOffset);
  std::lock_guard<std::mutex> l(m_.mutex());
  if (Error err = CountBlockAfter(b->BlockOffset, *x)) return err;
  return x;
}

// A new first block in front of the full first block b.
Error InserterT::First(const RowBlockPtr& b) {
  Result<Slot> slot = MakeSlot();
  if (!slot.ok()) return slot.error();
  RowBlockPtr f = OneRowBlock(*b, kNoBlock, b->BlockOffset, *slot);
  if (Error err = bl_.InsertBlock(*f, id_)) return err;
  f->NeedUpdate.store(false, std::memory_order_release);
  Forget(b->BlockOffset);
  (void)bl_.cacheFirstBlock().Delete(id_);
  std::lock_guard<std::mutex> l(m_.mutex());
  if (t_ > m_.Max()) m_.SetMax(t_);
  if (t_ < m_.Min()) m_.SetMin(t_);
  m_.SetS(f->BlockOffset);
  bl_.mapIndex().DebounceSave();
  return CountBlockAfter(kNoBlock, *f);
}

// The row into the first block b (b.Min <= t < b.Max). A row of equal time
// is replaced, value and quality; a full block drops its oldest row to make
// room. Replaced flag 1 when no row was added.
Result<int> InserterT::Reorder(const RowBlockPtr& b) {
  if (Error err = LoadRows(*b)) return err;
  Result<Slot> slot = MakeSlot();
  if (!slot.ok()) return slot.error();
  std::unique_lock<std::mutex> held = Hold(*b);
  const auto used = static_cast<size_t>(b->Offset);
  std::span<RowT> rows(b->Rows.data(), static_cast<size_t>(rows_));
  const size_t i = static_cast<size_t>(
      std::lower_bound(rows.begin(), rows.begin() + used, t_, ByTime) - rows.begin());
  if (i < used && rows[i].Time == t_) {
    if (Error err = Replaced(*b, rows[i], *slot, std::move(held))) return err;
    return 1;
  }
  if (i == 0 || i >= used) return Error(ErrInvalidTimeIndex);
  int replaced;
  if (HasRoom(*b)) {
    std::move_backward(rows.begin() + static_cast<ptrdiff_t>(i),
                       rows.begin() + static_cast<ptrdiff_t>(used),
                       rows.begin() + static_cast<ptrdiff_t>(used + 1));
    rows[i] = RowT{t_, *slot, q_};
    ++b->Offset;
    replaced = 0;
  } else {
    std::move(rows.begin() + 1, rows.begin() + static_cast<ptrdiff_t>(i), rows.begin());
    rows[i - 1] = RowT{t_, *slot, q_};
    replaced = 1;
  }
  // Stored rows moved: the block goes out through the journal.
  b->RowsMoved.store(true, std::memory_order_relaxed);
  b->Min = rows[0].Time;
  b->Max = rows[static_cast<size_t>(b->Offset) - 1].Time;
  const int64_t min = b->Min, max = b->Max;
  held = {};
  if (Error err = Changed(*b)) return err;

  std::lock_guard<std::mutex> l(m_.mutex());
  std::vector<BlockSubIndexT>& ranges = m_.MutableSubIndex();
  if (min != m_.Min()) {
    m_.SetMin(min);
    if (!ranges.empty()) ranges.front().Min = min;
  }
  if (m_.Max() < max) {
    m_.SetMax(max);
    if (!ranges.empty()) ranges.front().Max = max;
  }
  return replaced;
}

Result<RowBlockPtr> InserterT::Start(concurrency::Clock* clock) {
  // Rows of a batch mostly go into the block the row before went into: when
  // that block holds the row's time, there is nothing to locate.
  if (const int64_t hint = m_.insertHint; hint != kNoBlock) {
    Result<RowBlockPtr> h = Fetch(hint);
    if (h.ok()) {
      const RowBlockT& x = **h;
      if (x.Id == id_ && x.Delete == 0 && x.Class == kClassRows && x.BlockOffset == hint &&
          x.Offset > 0 && x.Min <= t_ && t_ <= x.Max) {
        return h;
      }
    }
  }
  Result<int64_t> at = bl_.GetIndexBlockByTime(id_, t_, LocateLimit(clock));
  if (!at.ok()) return at.error();
  Result<RowBlockPtr> first = Fetch(*at);
  if (!first.ok()) return first.error();
  // The index gives the first block of a range of up to a thousand blocks:
  // walking from there for every row of a batch would cost the batch
  // quadratic time. The block the last older row went into is a better
  // start when it lies between that block and the row's time.
  const int64_t hint = m_.insertHint;
  if (hint == kNoBlock || hint == *at) return first;
  Result<RowBlockPtr> h = Fetch(hint);
  if (!h.ok()) return first;
  const RowBlockT& x = **h;
  const bool usable = x.Id == id_ && x.Delete == 0 && x.Class == kClassRows &&
                      x.BlockOffset == hint && x.Offset > 0 && x.Min <= t_ && (*first)->Id == id_ &&
                      (*first)->Min <= x.Min;
  return usable ? *h : *first;
}

Result<InsertResult> InserterT::Run(concurrency::Clock* clock) {
  Result<RowBlockPtr> first = Start(clock);
  if (!first.ok()) return first.error();
  RowBlockPtr b = *first;
  if (Error err = CheckSeries(*b)) return err;
  if (Error err = LoadRows(*b)) return err;

  // A chain never holds more blocks than the data space.
  ChainGuard guard(bl_, id_);
  for (;;) {
    if (Error err = guard.Step()) return err;
    if (Error err = CheckSeries(*b)) return err;
    if (b->PreviewBlock == kNoBlock) {
      if (t_ < b->Min) {
        if (OutOfRoom()) return cust_error::DataInsertDataOutDiapason;
        if (HasRoom(*b)) return InBlock(b);
        if (Error err = First(b)) return err;
        return InsertResult{b, 0};
      }
      if (b->Min <= t_ && t_ < b->Max && (HasRoom(*b) || OutOfRoom())) {
        Result<int> r = Reorder(b);
        if (!r.ok()) return r.error();
        return InsertResult{b, *r};
      }
    }
    // A time within b needs nothing of the block after it.
    if (b->NextBlock != kNoBlock && b->Min <= t_ && t_ <= b->Max) return InBlock(b);
    Result<RowBlockPtr> next = Next(*b);
    if (!next.ok()) return next.error();
    const RowBlockPtr& n = *next;
    if (b->Max < t_ && t_ < n->Min) {
      if (HasRoom(*b)) return InBlock(b);
      if (HasRoom(*n)) return InBlock(n);
      Result<RowBlockPtr> x = Between(b, n);
      if (!x.ok()) return x.error();
      return InsertResult{*x, 0};
    }
    if (t_ < b->Min || t_ > b->Max) {
      b = n;
      continue;
    }
    return InBlock(b);
  }
}

}  // namespace

Result<Sorvik::InsertResult> Sorvik::Insert(int64_t id, int64_t time, const cross_def::Value& value,
                                            QualityT q) {
  if (blockList_ == nullptr || DB_ == nullptr) return cust_error::BaseNotOpened;
  BlocksT& bl = *blockList_;
  RowBlockPtr w = bl.operateBlocks().Load(id);
  if (!w) return Error::Plain("series id '" + std::to_string(id) + "' not found");
  MapIndexBlockT::Entry m = bl.mapIndex().Load(id);
  if (!m) return cust_error::BaseBlockDataCorrupt;
  return InsertInto(w, *m, id, time, value, q);
}

Result<Sorvik::InsertResult> Sorvik::InsertInto(const RowBlockPtr& w, BlockIndexT& m, int64_t id,
                                                int64_t time, const cross_def::Value& value,
                                                QualityT q) {
  if (blockList_ == nullptr || DB_ == nullptr) return cust_error::BaseNotOpened;
  InserterT ins(*this, w, m, id, time, value, q);
  Result<InsertResult> r = ins.Run(clock());
  m.insertHint = r.ok() && r->block && r->block.get() != w.get() ? r->block->BlockOffset : kNoBlock;
  return r;
}

}  // namespace core
