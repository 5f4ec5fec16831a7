// BlockIndexT: where one series' chain of blocks starts and ends, the time
// range it covers, its block and row counts, and the ranges that summarise up
// to IndexBlockSize consecutive blocks each. BlockSubIndexT is one range.
//
// Every field is guarded by the entry's own lock (Lock/Unlock, or mutex()):
// writers hold it for every change, readers whenever fields must agree.
// Every mutator marks the entry dirty, so that the container's next Save
// writes it even when nothing else changed (row writes included).
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "core/block_index/block_times.h"
#include "core/types/block_layout.h"
#include "core/types/series_ids.h"
#include "foundation/cust_error/error.h"

namespace core {

class SeriesT;

// Blocks per range before a new range is opened.
inline constexpr int64_t IndexBlockSize = 1000;

// Fixed part of a ".bmi" record payload, and the bytes of one range in it.
inline constexpr size_t kIndexRecordFixed = 64;
inline constexpr size_t kIndexRangeSize = 40;

// "error load index": a record whose ranges end early.
extern const cust_error::ErrorEntry ErrLoadIndex;

struct BlockSubIndexT {
  int64_t Count = 0;
  int64_t S = kNoBlock;
  int64_t E = kNoBlock;
  int64_t Min = kEmptyMin;
  int64_t Max = kEmptyMax;

  bool operator==(const BlockSubIndexT&) const = default;
};

// What SetS needs of the base record: the first block of the system series as
// the info block records it, and the writer of that field.
class SystemSeriesOffsetT {
 public:
  virtual ~SystemSeriesOffsetT() = default;
  virtual int64_t SystemSeriesOffset() = 0;
  virtual cust_error::Error UpdateSystemSeriesOffset(int64_t offset) = 0;
};

class BlockIndexT {
 public:
  BlockIndexT() = default;
  explicit BlockIndexT(int64_t id) : id_(id) {}
  BlockIndexT(const BlockIndexT&) = delete;
  BlockIndexT& operator=(const BlockIndexT&) = delete;

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  std::mutex& mutex() { return mu_; }
  // The series' writer lock, held by everything that changes the series'
  // rows or chain (row writes, row and series deletions, retention) before
  // the base's blockDBMutex: writers of one series take turns, while
  // writers of different series append side by side. Guards no field.
  std::mutex& writeMutex() { return write_mu_; }

  int64_t Id() const { return id_; }
  int64_t Count() const { return count_; }
  int64_t RowCount() const { return row_count_; }
  int64_t S() const { return s_; }
  int64_t E() const { return e_; }
  int64_t Min() const { return min_; }
  int64_t Max() const { return max_; }
  const std::vector<BlockSubIndexT>& SubIndex() const { return sub_index_; }

  void SetId(int64_t v) { Mark(id_, v); }
  void SetCount(int64_t v) { Mark(count_, v); }
  void SetRowCount(int64_t v) { Mark(row_count_, v); }
  void AddCount(int64_t d) { Mark(count_, count_ + d); }
  void AddRowCount(int64_t d) { Mark(row_count_, row_count_ + d); }
  void SetE(int64_t v) { Mark(e_, v); }
  void SetMin(int64_t v) { Mark(min_, v); }
  void SetMax(int64_t v) { Mark(max_, v); }
  // The ranges for change; the entry counts as changed from here on.
  std::vector<BlockSubIndexT>& MutableSubIndex() {
    MarkDirty();
    return sub_index_;
  }
  // Sets S. For the system series whose base is known, an offset that differs
  // from the one in the info block is written there too; a failure of that
  // write is logged, never returned, so the index stays usable (the next
  // index save writes it again).
  void SetS(int64_t offset);
  // Writes S to the info block when the two differ (a failed write of SetS
  // is retried here by every index save, which fails with it).
  cust_error::Error SyncSystemSeriesOffset();

  // The block the series' last older row went into, or kNoBlock: the next
  // one, in a batch mostly just after it, walks on from there instead of
  // from the first block of its range. Only a hint, checked before use;
  // guarded by blockDBMutex, under which every older row is placed.
  int64_t insertHint = kNoBlock;

  // Where each block of the chain starts in time, for the locator; has its
  // own lock, so it is reached without the entry's.
  BlockTimesT& Times() { return times_; }

  // Set by the block set's opener or when the entry is created.
  std::shared_ptr<SeriesT> linkSeries;
  SystemSeriesOffsetT* refBase = nullptr;

  // The ".bmi" record: 4-byte length, then the payload.
  std::vector<uint8_t> encode() const;
  void EncodeTo(std::vector<uint8_t>& out) const;
  // Fills the entry from a record's payload (the bytes after the length).
  // Missing fixed fields read as 0; ranges that end early give ErrLoadIndex.
  cust_error::Error decode(std::span<const uint8_t> payload);

  // True when the entry changed since TakeDirty last cleared it.
  bool Dirty() const { return dirty_.load(std::memory_order_acquire); }
  bool TakeDirty() { return dirty_.exchange(false, std::memory_order_acq_rel); }
  void MarkDirty() { dirty_.store(true, std::memory_order_release); }

  // Blocks handed to retention since its worker last took the series: the
  // series waits in the retention queue while it is above 0, so the queue
  // holds it once. HandOverBlock gives the count before this block; the
  // worker takes them all (TakeHandedOver) before its step, so a block
  // written during the step hands the series over again.
  int HandOverBlock() { return handed_over_.fetch_add(1); }
  int HandedOver() const { return handed_over_.load(); }
  void TakeHandedOver() { handed_over_.store(0); }
  // The newest time a row may have before the series' oldest block ages out
  // (its newest row plus the lifetime), set by each retention step. A row
  // beyond it, while the series is not queued, hands the series over as a
  // block's first row does; rows are handed over each as they come without
  // a queue push or a rule lookup per row.
  bool RetentionDue(int64_t t) const {
    return t > retention_due_.load(std::memory_order_relaxed) &&
           handed_over_.load(std::memory_order_relaxed) == 0;
  }
  void SetRetentionDue(int64_t t) { retention_due_.store(t, std::memory_order_relaxed); }

 private:
  void Mark(int64_t& field, int64_t v) {
    field = v;
    MarkDirty();
  }

  std::mutex mu_;
  std::mutex write_mu_;
  int64_t id_ = 0;
  int64_t count_ = 0;
  int64_t row_count_ = 0;
  int64_t s_ = kNoBlock;
  int64_t e_ = kNoBlock;
  int64_t min_ = kEmptyMin;
  int64_t max_ = kEmptyMax;
  std::vector<BlockSubIndexT> sub_index_;
  BlockTimesT times_;
  std::atomic<bool> dirty_{false};
  std::atomic<int> handed_over_{0};
  // Unknown until the first step: the first row hands the series over.
  std::atomic<int64_t> retention_due_{std::numeric_limits<int64_t>::min()};
};

}  // namespace core
