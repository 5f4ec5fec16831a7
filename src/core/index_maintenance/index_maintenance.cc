#include "core/index_maintenance/index_maintenance.h"

#include <string>
#include <vector>

#include "core/types/row.h"
#include "core/types/series_ids.h"
#include "foundation/cust_error/errors.h"
#include "foundation/logger/logger.h"

namespace core {

namespace {

// Time bounds a block adds: a blob block's Max is a link, so its record time
// is both bounds, and an empty blob block has no time at all.
struct BoundsT {
  int64_t min;
  int64_t max;
};

BoundsT BlockBounds(const RowBlockT& b) {
  if (b.Class != kClassBlob) return {b.Min, b.Max};
  if (b.Min == kEmptyMin) return {kEmptyMin, kEmptyMax};
  return {b.Min, b.Min};
}

// Latest time of a block: a blob block's is its record's time.
int64_t LatestTime(const RowBlockT& b) { return b.Class == kClassBlob ? b.Min : b.Max; }

// The block after a blob record: the head's Max skips the later parts.
int64_t AfterRecord(const RowBlockT& head) {
  return head.NextBlock == kNoBlock ? kNoBlock : head.Max;
}

// DelIndex records the system series' first block itself and returns the
// failure, so S changes here without SetS writing it a second time.
void SetSOnly(BlockIndexT& m, int64_t s) {
  SystemSeriesOffsetT* base = m.refBase;
  m.refBase = nullptr;
  m.SetS(s);
  m.refBase = base;
}

// The entry of a series whose only block goes: no block, no time, one
// empty range.
void EmptyEntry(BlockIndexT& m, int64_t rows, int64_t count) {
  m.AddRowCount(-rows);
  m.AddCount(-count);
  m.SetMax(kEmptyMax);
  m.SetMin(kEmptyMin);
  SetSOnly(m, kNoBlock);
  m.SetE(kNoBlock);
  m.MutableSubIndex() = {{m.Count(), kNoBlock, kNoBlock, kEmptyMin, kEmptyMax}};
  m.Times().Clear();
}

// The range that holds the block at `off` with times [lo, hi]: the one that
// starts or ends at it, else the first whose time range covers it; -1: none.
int64_t HolderOf(const std::vector<BlockSubIndexT>& ranges, int64_t off, int64_t lo, int64_t hi) {
  for (size_t k = 0; k < ranges.size(); ++k) {
    if (ranges[k].S == off || ranges[k].E == off) return static_cast<int64_t>(k);
  }
  for (size_t k = 0; k < ranges.size(); ++k) {
    const BlockSubIndexT& r = ranges[k];
    if (r.Max < lo) continue;
    if (r.Min <= lo && hi <= r.Max) return static_cast<int64_t>(k);
  }
  return -1;
}

// A neighbour of a block that leaves the chain: where it lies, and the time
// the range takes as its bound from it.
struct NeighbourT {
  int64_t at;
  int64_t time;
};

// Takes the block at `off` (`count` blocks of the chain) out of range
// `holder`; `next` and `prev` are its neighbours in the chain.
void CutFromRange(std::vector<BlockSubIndexT>& ranges, size_t holder, int64_t off, int64_t count,
                  NeighbourT next, NeighbourT prev) {
  BlockSubIndexT& r = ranges[holder];
  // A range's bounds move only when the block was its first or last: a time
  // equal to a bound alone does not say the block is at the range's end.
  if (r.S == off) {
    r.S = next.at;
    r.Min = next.time;
  }
  if (r.E == off) {
    r.E = prev.at;
    r.Max = prev.time;
  }
  r.Count -= count;
  if (r.Count <= 0 && ranges.size() > 1) {
    ranges.erase(ranges.begin() + static_cast<std::ptrdiff_t>(holder));
  }
}

}  // namespace

IndexMaintenanceT::IndexMaintenanceT(Deps deps) : d_(std::move(deps)) {}

int64_t IndexMaintenanceT::BlobBlocks(uint32_t record_length) const {
  const int64_t part = d_.store->RowsPerBlock() * rowSize;
  if (part <= 0 || record_length == 0) return 1;
  return (static_cast<int64_t>(record_length) + part - 1) / part;
}

cust_error::Result<RowBlockPtr> IndexMaintenanceT::Read(int64_t offset, int64_t id) {
  RowBlockPtr wb = d_.write_blocks != nullptr ? d_.write_blocks->Load(id) : nullptr;
  return d_.store->GetBlockInfoByOffset(offset, wb);
}

cust_error::Error IndexMaintenanceT::DropWriteBlock(int64_t id) {
  if (d_.write_blocks == nullptr) return {};
  return d_.write_blocks->Delete(id);
}

void IndexMaintenanceT::AddNewIndex(const RowBlockT& b) {
  const int64_t pos = b.BlockOffset;
  const BoundsT t = BlockBounds(b);
  const int64_t rows = b.Class == kClassBlob ? 0 : b.Offset;
  const int64_t size = d_.index->index_block_size();

  if (MapIndexBlockT::Entry m = d_.index->Load(b.Id)) {
    std::lock_guard<std::mutex> lock(m->mutex());
    if (m->S() == kNoBlock) {
      m->SetS(pos);
      m->Times().Clear();  // b is the chain's only block, and not listed
      d_.index->DebounceSave();
    }
    m->SetE(pos);
    std::vector<BlockSubIndexT>& ranges = m->MutableSubIndex();
    if (!ranges.empty() && ranges.back().Count < size) {
      BlockSubIndexT& last = ranges.back();
      if (last.S == kNoBlock) last.S = pos;
      last.E = pos;
      ++last.Count;
    } else {
      ranges.push_back({1, pos, pos, t.min, t.max});
    }
    m->AddCount(1);
    m->AddRowCount(rows);
    d_.index->SetChanged();
    return;
  }

  auto m = std::make_shared<BlockIndexT>(b.Id);
  m->Times().Clear();  // a new chain: every block is listed from here on
  m->SetCount(1);
  m->SetRowCount(rows);
  m->SetE(pos);
  m->SetMin(t.min);
  m->SetMax(t.max);
  m->MutableSubIndex().push_back({1, pos, pos, t.min, t.max});
  if (d_.find_series) m->linkSeries = d_.find_series(b.Id);
  m->refBase = d_.ref_base;
  // The base's info block is not touched for a new entry: the opener records
  // the system series' first block.
  SetSOnly(*m, pos);
  d_.index->Store(b.Id, std::move(m));
  // A series the index file does not know is found again after a crash only
  // by a scan of every block: the file gets it soon.
  d_.index->DebounceSave();
}

cust_error::Error IndexMaintenanceT::DelIndex(const RowBlockT& b, bool force) {
  const int64_t id = b.Id;
  const bool blob = b.Class == kClassBlob;
  const bool rows_class = b.Class == kClassRows;
  // A block of no known class says nothing about where it lies in the chain.
  if (!rows_class && !blob) return cust_error::IncorrectInvalidSeriesClass;

  // What leaves the entry. For a blob record everything is taken from its
  // head, as the entry and its ranges only ever point at heads.
  int64_t off = b.BlockOffset;
  int64_t count = 0, next = kNoBlock, prev = kNoBlock, rows = 0;
  int64_t lo = 0, hi = 0;
  if (rows_class) {
    count = 1;
    next = b.NextBlock;
    prev = b.PreviewBlock;
    rows = b.Offset;
    lo = b.Min;
    hi = b.Max;
  } else {
    const RowBlockT* head = &b;
    RowBlockPtr held;
    if (BlobPart(b.Offset) > 1 && b.PreviewBlock != kNoBlock) {
      auto h = Read(b.Max, id);
      if (!h.ok()) return h.error();
      held = *h;
      head = held.get();
    }
    off = head->BlockOffset;
    const uint32_t length = BlobRecordLength(head->Offset);
    count = BlobBlocks(length);
    next = count > 1 ? AfterRecord(*head) : head->NextBlock;
    prev = head->PreviewBlock;
    rows = length > 0 ? 1 : 0;
    lo = hi = head->Min;
    logger::DebugLogger.Println("series id", id);
  }

  MapIndexBlockT::Entry m = d_.index->Load(id);
  if (!m) return cust_error::IndexNotFound;
  std::lock_guard<std::mutex> lock(m->mutex());

  const bool single = (rows_class && m->S() == m->E()) || (blob && m->Min() == m->Max());
  if (single) {
    if (!force) return cust_error::IndexDelSingleBlock;
    if (rows_class) DropWriteBlock(id);  // none left to drop is fine
    EmptyEntry(*m, rows, count);
    d_.index->SetChanged();
    d_.index->DebounceSave();
    if (id == SeriesInfoId && m->refBase != nullptr) {
      return m->refBase->UpdateSystemSeriesOffset(0);
    }
    return {};
  }

  std::vector<BlockSubIndexT>& ranges = m->MutableSubIndex();
  const int64_t holder = HolderOf(ranges, off, lo, hi);

  // Every block read comes before the first change, so that a failed read
  // leaves the entry as it was.
  RowBlockPtr next_b, prev_b;
  int64_t prev_head = prev;  // for a blob series: the previous record's head
  if (next != kNoBlock) {
    auto r = Read(next, id);
    if (!r.ok()) return r.error();
    next_b = *r;
  }
  if (prev != kNoBlock) {
    auto r = Read(prev, id);
    if (!r.ok()) return r.error();
    prev_b = *r;
    if (blob && BlobPart(prev_b->Offset) > 1 && prev_b->PreviewBlock != kNoBlock) {
      auto h = Read(prev_b->Max, id);
      if (!h.ok()) return h.error();
      prev_b = *h;
      prev_head = prev_b->BlockOffset;
    }
  }
  const int64_t prev_latest = prev_b ? (blob ? prev_b->Min : prev_b->Max) : kEmptyMax;
  const int64_t next_min = next_b ? next_b->Min : kEmptyMin;

  m->AddRowCount(-rows);

  cust_error::Error info_err;
  if (m->S() == off) {
    // The chain's head moved: the index file gets it soon.
    d_.index->DebounceSave();
    SetSOnly(*m, next);
    if (next_b) m->SetMin(next_b->Min);
    if (id == SeriesInfoId && m->refBase != nullptr) {
      info_err = m->refBase->UpdateSystemSeriesOffset(next == kNoBlock ? 0 : next);
    }
  }
  if (!info_err && m->E() == off) {
    m->SetE(prev_head);
    if (!prev_b) {
      m->SetMax(kEmptyMax);
    } else {
      m->SetMax(prev_latest);
      if (prev_b->PreviewBlock == kNoBlock) m->SetMin(prev_b->Min);
    }
  }
  if (info_err) return info_err;

  m->Times().Erase(lo, off);
  if (holder >= 0) {
    CutFromRange(ranges, static_cast<size_t>(holder), off, count, {next, next_min},
                 {prev_head, prev_latest});
  }

  m->AddCount(-count);
  d_.index->SetChanged();
  if (m->Count() > 0) return {};

  if (id == SeriesInfoId) {
    if (cust_error::Error err = d_.index->Delete(SeriesInfoId)) {
      logger::ErrorLogger.Println(err.Text());
    }
    if (m->refBase != nullptr) {
      if (cust_error::Error err = m->refBase->UpdateSystemSeriesOffset(0)) return err;
    }
  }
  return DropWriteBlock(id);
}

cust_error::Error IndexMaintenanceT::CheckCut(const RowBlockT& b, bool force) {
  MapIndexBlockT::Entry m = d_.index->Load(b.Id);
  if (!m) return cust_error::IndexNotFound;
  if (!force) {
    bool single;
    {
      std::lock_guard<std::mutex> lock(m->mutex());
      single = m->S() == m->E();
    }
    if (single) return cust_error::IndexDelSingleBlock;
    if (b.NextBlock == kNoBlock) return cust_error::IndexDelLastBlock;
    if (b.NextBlock == 0) return cust_error::CoreInvalidDataPointer;
  }
  if (b.PreviewBlock == 0) return cust_error::CoreInvalidDataPointer;
  return {};
}

cust_error::Error IndexMaintenanceT::UpdateBlobIndex(const RowBlockT& head, int64_t block_count,
                                                     int64_t record_count) {
  if (head.Class != kClassBlob) return cust_error::DataClassMissMatch;
  MapIndexBlockT::Entry m = d_.index->Load(head.Id);
  if (!m) return cust_error::DataInvalidTimeBlockId;
  std::lock_guard<std::mutex> lock(m->mutex());

  const int64_t t = head.Min;
  const int64_t pos = head.BlockOffset;
  const int64_t old_min = m->Min();
  const int64_t old_max = m->Max();
  const int64_t size = d_.index->index_block_size();
  if (old_max < t) {
    m->SetMax(t);
    m->SetE(pos);
  }
  if (old_min > t) {
    m->SetMin(t);
    m->SetS(pos);
    d_.index->DebounceSave();
  }
  m->AddRowCount(record_count);
  m->AddCount(block_count);
  m->Times().Put(t, pos);

  std::vector<BlockSubIndexT>& ranges = m->MutableSubIndex();
  const BlockSubIndexT fresh{block_count, pos, pos, t, t};
  if (ranges.empty()) {
    ranges.push_back(fresh);
    return {};
  }
  if (old_min == kEmptyMin && old_max == kEmptyMax) {
    // The series' first record: it lies in the block the last range already
    // counts (the empty write block), so it joins that range however full.
    BlockSubIndexT& last = ranges.back();
    last.Count += block_count;
    last.Min = t;
    last.Max = t;
    last.E = pos;
    if (last.S == kNoBlock) last.S = pos;
    return {};
  }
  if (t < old_min) {
    BlockSubIndexT& first = ranges.front();
    if (first.Count < size) {
      first.Count += block_count;
      first.Min = t;
      first.S = pos;
      if (first.Max < t) {
        first.Max = t;
        first.E = pos;
      }
    } else {
      ranges.insert(ranges.begin(), fresh);
    }
    return {};
  }
  if (t > old_max) {
    BlockSubIndexT& last = ranges.back();
    if (last.Count >= size) {
      ranges.push_back(fresh);
    } else {
      last.Count += block_count;
      last.Max = t;
      if (last.Min > t) {
        last.Min = t;
        last.S = pos;
      }
      last.E = pos;
    }
    return {};
  }
  for (size_t k = 0; k < ranges.size(); ++k) {
    BlockSubIndexT& r = ranges[k];
    if (r.Min < t && t < r.Max) {
      r.Count += block_count;
      if (r.Count >= size) return ReCalcSubIndex(*m, k);
      return {};
    }
    if (k + 1 < ranges.size() && r.Max < t && t < ranges[k + 1].Min) {
      BlockSubIndexT& n = ranges[k + 1];
      if (r.Count < size) {
        r.Count += block_count;
        r.Max = t;
        r.E = pos;
      } else if (n.Count < size) {
        n.Count += block_count;
        n.Min = t;
        n.S = pos;
      } else {
        ranges.insert(ranges.begin() + static_cast<ptrdiff_t>(k) + 1, fresh);
      }
      return {};
    }
  }
  return {};
}

cust_error::Error IndexMaintenanceT::ReCalcSubIndex(BlockIndexT& m, size_t k) {
  if (k >= m.SubIndex().size()) return {};
  const BlockSubIndexT r = m.SubIndex()[k];
  const int64_t half = r.Count / 2;
  if (half <= 0) return {};

  // Walk whole records of a blob series, counting their parts, so that each
  // half's Count stays a block count.
  int64_t walked = 0;
  int64_t at = r.S;
  RowBlockPtr last;
  while (walked < half) {
    if (at == kNoBlock) return {};  // the chain is shorter than the range says
    auto b = Read(at, m.Id());
    if (!b.ok()) return b.error();
    last = *b;
    const bool blob = last->Class == kClassBlob;
    walked += blob ? BlobBlocks(BlobRecordLength(last->Offset)) : 1;
    at = blob ? AfterRecord(*last) : last->NextBlock;
  }
  if (at == kNoBlock || walked >= r.Count) return {};
  auto after = Read(at, m.Id());
  if (!after.ok()) return after.error();

  const BlockSubIndexT first{walked, r.S, last->BlockOffset, r.Min, LatestTime(*last)};
  const BlockSubIndexT second{r.Count - walked, at, r.E, (*after)->Min, r.Max};
  std::vector<BlockSubIndexT>& ranges = m.MutableSubIndex();
  ranges[k] = first;
  ranges.insert(ranges.begin() + static_cast<ptrdiff_t>(k) + 1, second);
  return {};
}

}  // namespace core
