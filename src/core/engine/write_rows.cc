// Writing rows: the entry for every write and the row path behind it.
#include <time.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <span>
#include <sstream>
#include <string>

#include "core/engine/blocks.h"
#include "core/engine/sorvik.h"
#include "core/types/block_layout.h"
#include "foundation/cust_error/errors.h"
#include "foundation/logger/logger.h"

namespace core {

using cust_error::Error;
using cust_error::Result;

namespace {

void TraceInsert(int64_t id, int64_t t, const cross_def::Value& v, const QualityT& q) {
  std::ostringstream value;
  cross_def::PrintTo(v, &value);
  logger::DebugLogger.Println("insert:", id, t, value.str(), static_cast<int>(q[0]),
                              static_cast<int>(q[1]), static_cast<int>(q[2]),
                              static_cast<int>(q[3]));
}

Error FullWriteBlock(const RowBlockT& w) {
  return Error::WithContext(cust_error::BaseBlockDataCorrupt,
                            "write block " + std::to_string(w.BlockOffset) + " of series " +
                                std::to_string(w.Id) + " is full and links onward");
}

// The LastUpdate stamp of a row, in seconds. On the real clock the coarse
// clock does (a few ns against some 30 for the precise one): it trails the
// precise clock by less than its resolution, so away from a second's end
// both name the same second; only near one is the precise clock read.
int64_t StampSeconds(concurrency::Clock* clock) {
  if (clock != concurrency::Clock::Real()) return UnixSeconds(clock);
  constexpr int64_t kSecondNs = 1'000'000'000;
  // Twice the resolution: a tick that comes late still leaves it exact.
  static const int64_t margin = [] {
    timespec r{};
    if (::clock_getres(CLOCK_REALTIME_COARSE, &r) != 0) return int64_t{-1};
    const int64_t res = static_cast<int64_t>(r.tv_sec) * kSecondNs + r.tv_nsec;
    return res > 0 && res <= kSecondNs / 20 ? 2 * res : int64_t{-1};
  }();
  timespec ts{};
  if (margin < 0 || ::clock_gettime(CLOCK_REALTIME_COARSE, &ts) != 0 ||
      ts.tv_nsec >= kSecondNs - margin) {
    return UnixSeconds(clock);
  }
  return static_cast<int64_t>(ts.tv_sec);
}

}  // namespace

bool Sorvik::AutoSaveOn() {
  int v = auto_save_.load(std::memory_order_relaxed);
  if (v < 0) {
    v = DB_ != nullptr && DB_->Settings().AutoSave ? 1 : 0;
    auto_save_.store(v, std::memory_order_relaxed);
  }
  return v == 1;
}

ravel_shift::ConvertT Sorvik::Conv() {
  int v = conv_order_.load(std::memory_order_relaxed);
  if (v < 0) {
    v = DB_ != nullptr ? DB_->ConvOrder() : ravel_shift::kBigEndian;
    conv_order_.store(v, std::memory_order_relaxed);
  }
  return ravel_shift::ConvertT{static_cast<ravel_shift::ByteOrder>(v)};
}

Result<RowBlockPtr> Sorvik::AddHeld(int64_t id, int64_t time, const cross_def::Value& value,
                                    QualityT q, MapIndexBlockT::Entry* m, bool* hand_over) {
  BlocksT& bl = *blockList_;
  *hand_over = true;
  if (bl.isClose() || DB_ == nullptr) return cust_error::BaseNotOpened;
  // The table's own slot, no lock and no copy: every change of the table
  // holds blockDBMutex too. AddRow copies it before a step that may change
  // the table.
  const RowBlockPtr* w = bl.operateBlocks().LoadHeld(id);
  RowBlockPtr made;
  if (w == nullptr || !*w) {
    Result<RowBlockPtr> r = bl.GetLastBlockById(id, true);
    if (!r.ok()) return r.error();
    made = std::move(*r);
    w = &made;
  }
  switch ((*w)->Class) {
    case kClassRows:
      *m = bl.mapIndex().Load(id);
      return AddRow(*w, m->get(), id, time, value, q, hand_over);
    case kClassBlob: {
      // The record path changes the table: it gets a handle of its own.
      const RowBlockPtr own = *w;
      Result<RowBlockPtr> r = AddInBlockBlob(own, id, time, value, q);
      // A record may be written in part: it is not asked again.
      if (!r.ok() && cust_error::Is(r.error(), ErrRecycleBusy)) return Error(ErrNoFreeSpace);
      if (r.ok()) *m = bl.mapIndex().Load(id);
      return r;
    }
    default:
      return cust_error::DataClassMissMatch;
  }
}

uint64_t Sorvik::ChangesMarkedHere() { return BlocksT::ChangesMarkedHere(); }

Error Sorvik::WriteChangedSince(uint64_t mark) {
  if (mark == ChangesMarkedHere() || blockList_ == nullptr) return {};
  return blockList_->WriteChanged();
}

bool Sorvik::Appendable(const RowBlockT& w, int64_t id) {
  return w.Class == kClassRows && w.Delete == 0 && w.Id == id && w.BlockOffset > 0 &&
         w.NextBlock == kNoBlock;
}

bool Sorvik::AppendLocked(BlockIndexT& m, RowBlockT& w, int64_t t,
                          const std::array<uint8_t, 8>& slot, QualityT q, bool* hand_over) {
  const int64_t room = std::min<int64_t>(w.Size, static_cast<int64_t>(w.Rows.size()));
  if (w.Offset < 0 || w.Offset >= room || (w.Offset > 0 && t <= w.Max)) return false;
  if ((m.Max() != kEmptyMax && t <= m.Max()) || blockList_->isClose()) return false;
  RowT& r = w.Rows[static_cast<size_t>(w.Offset)];
  r.Time = t;
  r.Val = slot;
  r.Q = q;
  ++w.Offset;
  RowWritten(w, m, t, 0);
  *hand_over = w.Offset == 1 || m.RetentionDue(t);
  return true;
}

bool Sorvik::AppendHeld(BlockIndexT& m, RowBlockT& w, int64_t id, int64_t t,
                        const cross_def::Value& value, QualityT q, bool* hand_over) {
  std::array<uint8_t, 8> slot;
  // A value that does not convert gets its error from the full path.
  if (Conv().ValToBinaryAs(value, slot)) return false;
  std::lock_guard<std::mutex> wl(w.mx);
  if (!Appendable(w, id)) return false;
  std::lock_guard<std::mutex> ml(m.mutex());
  return AppendLocked(m, w, t, slot, q, hand_over);
}

Result<RowBlockPtr> Sorvik::Add(int64_t id, int64_t time, const cross_def::Value& value,
                                QualityT q) {
  if (blockList_ == nullptr) return cust_error::BaseNotOpened;
  BlocksT& bl = *blockList_;
  const uint64_t mark = ChangesMarkedHere();
  MapIndexBlockT::Entry m = bl.mapIndex().Load(id);
  std::unique_lock<std::mutex> series;
  if (m) series = std::unique_lock<std::mutex>(m->writeMutex());
  bool hand_over = true;
  Result<RowBlockPtr> out = cust_error::BaseNotOpened;
  RowBlockPtr w = m ? bl.operateBlocks().Load(id) : nullptr;
  Result<bool> fast = w ? AppendOrRoll(*m, *w, id, time, value, q, &hand_over) : false;
  if (!fast.ok()) {
    out = fast.error();
  } else if (*fast) {
    out = std::move(w);
  } else {
    std::unique_lock<std::mutex> file = bl.LockFile();
    MapIndexBlockT::Entry made;
    out = bl.WhileRecycleBusy(file, [&] { return AddHeld(id, time, value, q, &made, &hand_over); });
    if (!m) m = std::move(made);
  }
  if (series.owns_lock()) series.unlock();
  // An older block the row changed reaches the file before the answer.
  (void)WriteChangedSince(mark);
  // Outside every lock: a full queue waits for the retention step, which
  // takes the series' writer lock and blockDBMutex to drop a block.
  if (out.ok() && hand_over && m) retention_.HandOver(std::move(m));
  return out;
}

Error Sorvik::RowsWriter::Add(int64_t id, int64_t time, const cross_def::Value& value, QualityT q) {
  if (block_lock_.owns_lock()) {
    // The rows after the first of a run: the write block and the entry are
    // still locked, so an append takes no lock at all.
    if (id == id_ && rows_ < kHoldRows) {
      std::array<uint8_t, 8> slot;
      bool hand_over = false;
      if (!db_.Conv().ValToBinaryAs(value, slot) &&
          db_.AppendLocked(*entry_, *block_, time, slot, q, &hand_over)) {
        ++rows_;
        ++streak_;
        if (hand_over) HandOverLater(known_id_->entry);
        return {};
      }
    }
    // Everything else takes other locks first, which come before these.
    DropRowLocks();
  }
  if (db_.blockList_ == nullptr) return cust_error::BaseNotOpened;
  BlocksT& bl = *db_.blockList_;
  if (!series_.owns_lock() || id != id_ || rows_ >= kHoldRows) {
    long_file_run_ = file_.owns_lock() && rows_ >= kHoldRows;
    Release();
    if (id != id_) streak_ = 0;
    id_ = id;
    FindSeries(bl, id);
  }
  ++rows_;
  ++streak_;
  bool hand_over = false;
  if (block_ && !file_.owns_lock() && AppendFirst(time, value, q, &hand_over)) {
    if (hand_over) HandOverLater(known_id_->entry);
    long_file_run_ = false;
    return {};
  }
  // Holding blockDBMutex already, a roll-over takes the full path.
  Result<bool> fast = false;
  if (block_) {
    fast = file_.owns_lock() ? db_.AppendHeld(*entry_, *block_, id, time, value, q, &hand_over)
                             : db_.AppendOrRoll(*entry_, *block_, id, time, value, q, &hand_over,
                                                /*run=*/streak_ > bl.BlockDataSize());
  }
  if (!fast.ok()) return fast.error();
  if (*fast) {
    if (hand_over) HandOverLater(known_id_->entry);
    // A run of rows that needed blockDBMutex ends here.
    if (file_.owns_lock()) file_.unlock();
    long_file_run_ = false;
    // Kept for the rest of the run: two locks per row were most of an
    // append's cost. Readers of this series wait at most for the run.
    block_lock_ = std::unique_lock<std::mutex>(block_->mx);
    if (Appendable(*block_, id)) {
      entry_lock_ = std::unique_lock<std::mutex>(entry_->mutex());
    } else {
      block_lock_.unlock();
    }
    return {};
  }
  if (!file_.owns_lock()) {
    // After a long run the lock goes round: whoever waited for it meanwhile
    // goes first, so a long batch delays them by one run at most. A short
    // hold (a roll-over every block's rows) keeps nobody waiting long, and
    // yielding after each would stall every appender of the base.
    if (long_file_run_) bl.LetWaitersIn();
    long_file_run_ = false;
    file_ = bl.LockFile();
  }
  MapIndexBlockT::Entry m;
  Result<RowBlockPtr> out =
      bl.WhileRecycleBusy(file_, [&] { return db_.AddHeld(id, time, value, q, &m, &hand_over); });
  if (out.ok() && hand_over && m) HandOverLater(std::move(m));
  if (entry_) {
    // A roll-over keeps the write block, an insert or a cut may change it.
    // No change of the table runs meanwhile: they all hold blockDBMutex.
    // An unchanged table still holds the block looked up before.
    const uint64_t version = bl.operateBlocks().Version();
    if (version != known_id_->block_version || !known_id_->block) {
      known_id_->block = bl.operateBlocks().Load(id);
      known_id_->block_version = version;
    }
    block_ = known_id_->block.get();
  } else {
    // The row made the series: its writer lock is taken at the next row.
    Release();
  }
  return out.error();
}

void Sorvik::RowsWriter::FindSeries(BlocksT& bl, int64_t id) {
  MapIndexBlockT& index = bl.mapIndex();
  BlockT& blocks = bl.operateBlocks();
  auto known = known_.find(id);
  if (known != known_.end()) {
    const KnownSeries& k = known->second;
    series_ = std::unique_lock<std::mutex>(k.entry->writeMutex());
    // Neither table changed since the lookups (each version was read before
    // its lookup), so they still hold.
    if (index.Version() == k.index_version && blocks.Version() == k.block_version) {
      Use(&known->second);
      return;
    }
    series_.unlock();
  }
  const uint64_t index_version = index.Version();
  std::shared_ptr<BlockIndexT> entry = index.Load(id);
  if (!entry) {
    if (known != known_.end()) known_.erase(known);
    return;
  }
  series_ = std::unique_lock<std::mutex>(entry->writeMutex());
  const uint64_t block_version = blocks.Version();
  RowBlockPtr block = blocks.Load(id);
  Use(&known_
           .insert_or_assign(
               id, KnownSeries{std::move(entry), std::move(block), index_version, block_version})
           .first->second);
}

void Sorvik::RowsWriter::Use(KnownSeries* k) {
  // Items of known_ keep their place while others are added.
  known_id_ = k;
  entry_ = k->entry.get();
  block_ = k->block.get();
}

bool Sorvik::RowsWriter::AppendFirst(int64_t time, const cross_def::Value& value, QualityT q,
                                     bool* hand_over) {
  std::array<uint8_t, 8> slot;
  // A value that does not convert gets its error from the full path.
  if (db_.Conv().ValToBinaryAs(value, slot)) return false;
  block_lock_ = std::unique_lock<std::mutex>(block_->mx);
  if (Appendable(*block_, id_)) {
    entry_lock_ = std::unique_lock<std::mutex>(entry_->mutex());
    if (db_.AppendLocked(*entry_, *block_, time, slot, q, hand_over)) return true;
    entry_lock_.unlock();
  }
  block_lock_.unlock();
  return false;
}

void Sorvik::RowsWriter::HandOverLater(std::shared_ptr<BlockIndexT> m) {
  // A run of one series adds block after block: one hand-over covers them.
  if (!hand_over_.empty() && hand_over_.back() == m) return;
  hand_over_.push_back(std::move(m));
}

void Sorvik::RowsWriter::DropRowLocks() {
  if (entry_lock_.owns_lock()) entry_lock_.unlock();
  if (block_lock_.owns_lock()) block_lock_.unlock();
}

Error Sorvik::RowsWriter::Finish() {
  Release();
  const uint64_t mark = marked_;
  marked_ = ChangesMarkedHere();
  return db_.WriteChangedSince(mark);
}

void Sorvik::RowsWriter::Release() {
  DropRowLocks();
  if (file_.owns_lock()) file_.unlock();
  if (series_.owns_lock()) series_.unlock();
  rows_ = 0;
  known_id_ = nullptr;
  entry_ = nullptr;
  block_ = nullptr;
  for (MapIndexBlockT::Entry& m : hand_over_) db_.retention_.HandOver(std::move(m));
  hand_over_.clear();
}

Result<bool> Sorvik::AppendOrRoll(BlockIndexT& m, RowBlockT& w, int64_t id, int64_t t,
                                  const cross_def::Value& value, QualityT q, bool* hand_over,
                                  bool run) {
  if (AppendHeld(m, w, id, t, value, q, hand_over)) return true;
  // A full write block: the roll-over needs blockDBMutex for its place only.
  // A place it could not take or write is left to the full path, which
  // meets that again; a failure after the link is the caller's.
  Result<bool> rolled = blockList_->RollOverAside(w, run);
  if (!rolled.ok()) return rolled.error();
  return *rolled && AppendHeld(m, w, id, t, value, q, hand_over);
}

void Sorvik::RowWritten(RowBlockT& w, BlockIndexT& m, int64_t t, int replaced) {
  w.NeedUpdate.store(true, std::memory_order_release);
  if (AutoSaveOn()) w.LastUpdate = StampSeconds(clock());

  if (t < w.Min) w.Min = t;
  if (t > w.Max) w.Max = t;
  if (replaced == 0) m.AddRowCount(1);
  if (t > m.Max()) m.SetMax(t);
  if (t < m.Min()) m.SetMin(t);
  std::vector<BlockSubIndexT>& ranges = m.MutableSubIndex();
  if (ranges.empty()) ranges.push_back({m.Count(), m.S(), w.BlockOffset, t, t});
  BlockSubIndexT& last = ranges.back();
  if (t > last.Max) last.Max = t;
  if (t < last.Min) last.Min = t;
  last.E = w.BlockOffset;
}

Result<RowBlockPtr> Sorvik::AddInBlock(const RowBlockPtr& block, int64_t id, int64_t timeRec,
                                       const cross_def::Value& value, QualityT q) {
  if (!block) return cust_error::BaseBlockDataCorrupt;
  if (blockList_ == nullptr || DB_ == nullptr) return cust_error::BaseNotOpened;
  MapIndexBlockT::Entry m = blockList_->mapIndex().Load(id);
  return AddRow(block, m.get(), id, timeRec, value, q);
}

Result<RowBlockPtr> Sorvik::AddRow(const RowBlockPtr& block, BlockIndexT* m, int64_t id, int64_t t,
                                   const cross_def::Value& value, QualityT q, bool* hand_over) {
  BlocksT& bl = *blockList_;
  // `block` may be the write-block table's own slot (Add): it is used only
  // until a step that may change the table (a roll-over, an insert), which
  // first takes `own`, a handle that keeps the block alive. Appending takes
  // no handle at all: each copy is two atomic operations per row.
  RowBlockPtr own;
  RowBlockT* w = block.get();
  std::unique_lock<std::mutex> wl(w->mx);
  if (m == nullptr) return cust_error::BaseBlockDataCorrupt;

  if (w->NextBlock == kNoBlock && w->Offset >= w->Size) {
    own = block;
    Result<RowBlockPtr> r = bl.GetLastBlockById(id, true);
    if (!r.ok()) return r.error();
    if (r->get() != w) {
      wl.unlock();
      own = std::move(*r);
      w = own.get();
      wl = std::unique_lock<std::mutex>(w->mx);
    }
  }

  std::unique_lock<std::mutex> ml(m->mutex());
  const int64_t newest = m->Max();
  const int64_t blocks = m->Count();
  if (newest != kEmptyMax && t <= newest) {
    if (logger::DebugLevel() > 2) TraceInsert(id, t, value, q);
    // An empty write block's Min is the largest time, itself a valid one.
    if ((w->Offset == 0 || t < w->Min) && w->PreviewBlock != kNoBlock) {
      // The insert may change the table while the write block stays locked.
      if (!own) own = block;
      // Blocks are fetched without the entry's lock held.
      ml.unlock();
      Result<RowBlockPtr> p = bl.store()->GetBlockInfoByOffset(w->PreviewBlock, own);
      if (!p.ok()) return p.error();
      if (t <= (*p)->Max) {
        Result<InsertResult> r = InsertInto(own, *m, id, t, value, q);
        if (!r.ok()) return r.error();
        std::lock_guard<std::mutex> l(m->mutex());
        if (r->replaced == 0) m->AddRowCount(1);
        // Retention cares about blocks: hand over a row that added one.
        if (hand_over != nullptr) *hand_over = m->Count() != blocks;
        return r->block;
      }
      ml.lock();
    }
  }

  std::array<uint8_t, 8> slot;
  if (Error err = Conv().ValToBinaryAs(value, slot)) return err;

  const int64_t room = std::min<int64_t>(w->Size, static_cast<int64_t>(w->Rows.size()));
  if (w->Offset < 0 || w->Offset > room) return FullWriteBlock(*w);
  int replaced = 0;
  if (w->Offset == 0 || w->Max < t) {
    if (w->Offset >= room) return FullWriteBlock(*w);
    RowT& r = w->Rows[static_cast<size_t>(w->Offset)];
    r.Time = t;
    r.Val = slot;
    r.Q = q;
    ++w->Offset;
  } else {
    std::span<RowT> rows(w->Rows.data(), static_cast<size_t>(room));
    // A full block can only take a row that replaces one.
    if (w->Offset >= room && FindRow(rows, t) == nullptr) return FullWriteBlock(*w);
    BlockInfoT h = w->Header();
    replaced = InsertVal(rows, h, t, slot, q);
    w->Offset = h.Offset;
    w->RowsMoved.store(true, std::memory_order_relaxed);
  }
  RowWritten(*w, *m, t, replaced);
  // Retention drops whole blocks, one per step: every write that starts a
  // block is handed over (the first row of a write block, an older row that
  // made a block, a blob record), so that it drops as many blocks as the
  // writers add; so is a row past the oldest block's lifetime. Handing over
  // every row would wake the worker for each one.
  if (hand_over != nullptr) *hand_over = (replaced == 0 && w->Offset == 1) || m->RetentionDue(t);
  if (own) return own;
  return block;
}

}  // namespace core
