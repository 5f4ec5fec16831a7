// IndexMaintenanceT: keeps the block index entry of a series in step with its
// chain as whole blocks and blob records come and go (AddNewIndex, DelIndex,
// UpdateBlobIndex) and splits a range that has grown to the container's
// index_block_size() (ReCalcSubIndex). The block set owns one per open base.
//
// Class 1 (blob) entries point at record heads: S, E and every range's S and
// E are the first part of a record, and a block's time is its record's time.
//
// Lock order: the caller's block-file lock, then an entry's lock (held from
// lookup to the end of each operation), then the index lock, the block
// store's and cache's locks and the write-block table's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/block_cache/block_store.h"
#include "core/block_cache/row_block.h"
#include "core/block_index/block_index.h"
#include "core/block_index/map_index_block.h"
#include "foundation/cust_error/error.h"

namespace core {

// What the maintenance needs of the write-block table of an open base.
class WriteBlockTableT {
 public:
  virtual ~WriteBlockTableT() = default;
  // The series' write block; null when it has none.
  virtual RowBlockPtr Load(int64_t id) = 0;
  // IncorrectSeriesNotFound when the series has no write block.
  virtual cust_error::Error Delete(int64_t id) = 0;
};

class IndexMaintenanceT {
 public:
  struct Deps {
    MapIndexBlockT* index = nullptr;
    BlockStoreT* store = nullptr;
    WriteBlockTableT* write_blocks = nullptr;
    // The base the entries record the system series' first block in; may be null.
    SystemSeriesOffsetT* ref_base = nullptr;
    // The series record for a new entry; empty or null result: none.
    std::function<std::shared_ptr<SeriesT>(int64_t id)> find_series;
  };

  explicit IndexMaintenanceT(Deps deps);

  // Records `b`, just linked at the end of its chain, creating the entry of a
  // series that has none (the caller's block-file lock makes that happen once).
  void AddNewIndex(const RowBlockT& b);
  // Takes block `b` (class 0) or the record holding `b` (class 1, head or any
  // later part) out of its series' entry. Without `force` the only block or
  // record stays: IndexDelSingleBlock. No entry: IndexNotFound; a block of
  // another class: IncorrectInvalidSeriesClass, nothing changed.
  cust_error::Error DelIndex(const RowBlockT& b, bool force);
  // Whether `b` may be cut out of its chain: without `force` neither the
  // only block (IndexDelSingleBlock) nor the last one (IndexDelLastBlock); a
  // link of 0 is CoreInvalidDataPointer; no entry is IndexNotFound.
  cust_error::Error CheckCut(const RowBlockT& b, bool force);
  // Records a blob record placed into the chain at `head`, adding the counts.
  cust_error::Error UpdateBlobIndex(const RowBlockT& head, int64_t block_count,
                                    int64_t record_count);
  // Splits range `k` of `m` in two by block count. The caller holds m's lock.
  // A block that cannot be read ends it with the ranges unchanged.
  cust_error::Error ReCalcSubIndex(BlockIndexT& m, size_t k);

  // Blocks a blob record of `record_length` bytes takes (at least one).
  int64_t BlobBlocks(uint32_t record_length) const;

 private:
  cust_error::Result<RowBlockPtr> Read(int64_t offset, int64_t id);
  cust_error::Error DropWriteBlock(int64_t id);

  Deps d_;
};

}  // namespace core
