// RowBlockT: one block of a base in memory, its header fields and, once
// loaded, its payload (rows of a class 0 block, record bytes of a class 1
// block). Blocks are shared (std::shared_ptr) between the block cache, the
// write blocks of the series and the readers.
//
// Header and payload fields are guarded by the caller's locks (the base's
// block-file lock, and `mx` around the write path's changes). `IsFull` and
// `NeedUpdate` are atomics because the cache reads them while writers set them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "core/base_fs/fs.h"
#include "core/types/block_layout.h"
#include "core/types/row.h"
#include "foundation/cust_error/error.h"

namespace core {

struct RowBlockT {
  // Header fields (class 0: `Offset` is rows in use; class 1: record length
  // and part number, see PackBlobOffset).
  int64_t Offset = 0;
  int64_t Size = 0;         // rows per block of the base
  int64_t BlockOffset = 0;  // 0 while a new block has no place yet
  int64_t NextBlock = kNoBlock;
  int64_t PreviewBlock = kNoBlock;
  int64_t Min = kEmptyMin;
  int64_t Max = kEmptyMax;
  int64_t Id = 0;
  int64_t LastUpdate = 0;  // Unix seconds of the last change
  std::vector<RowT> Rows;
  std::vector<uint8_t> Blob;
  uint8_t Delete = 0;
  uint8_t Class = kClassRows;
  // The payload is in memory and matches the disk or is newer.
  std::atomic<bool> IsFull{false};
  // Changed since it was last written.
  std::atomic<bool> NeedUpdate{false};
  // A row the disk may count already changed or moved in memory since the
  // block was last written whole (an older row put between, a value
  // replaced, a row taken out), not only rows added after the newest.
  std::atomic<bool> RowsMoved{false};
  std::mutex mx;  // the block's own lock, taken by the write path

  RowBlockT() = default;
  RowBlockT(const RowBlockT&) = delete;
  RowBlockT& operator=(const RowBlockT&) = delete;

  // A series' write block: empty rows in memory from the start.
  static std::shared_ptr<RowBlockT> NewWriteBlock(int64_t id, int64_t rows_per_block);

  // Back to a new block's header and flags, for reuse by the one owner
  // left. The rows' room keeps its size and old contents: whoever reuses it
  // writes the rows in use and zeroes the rest, or clears it.
  void Reset();

  BlockInfoT Header() const;
  // Sets the header fields and `Size`; payload and flags are left alone.
  void SetHeader(const BlockInfoT& h, int64_t rows_per_block);

  // Class 0 rows that may be read or written: `Offset` cut to the block's
  // room, so a damaged header never reaches past the block.
  int64_t RowsInUse() const;
  // True when a class 0 `Offset` lies outside 0..Size.
  bool DamagedOffset() const;
  // Bytes of a class 1 part as the header gives them: the last part of a
  // record holds the rest, every other part a full payload.
  int64_t BlobPartSize() const;

  // Writes the header and payload into a whole block image (block size
  // bytes); the room after the payload is zeroed.
  void EncodeImage(std::span<uint8_t> image) const;
};

using RowBlockPtr = std::shared_ptr<RowBlockT>;

class BlockJournalT;

// Writes `image` (b's encoded image, blocks after it when given) at b's
// place. When b's rows were only added to since its last write, its header
// goes last (WriteBlockImage), so that a kill inside the write never leaves
// a header that counts a row not yet whole; no order of the two keeps a
// moved row whole, so moved rows go by way of the base's `journal` (a
// plain write without one). Clears RowsMoved.
cust_error::Error WriteRowBlockImage(FS& fs, RowBlockT& b, std::span<const uint8_t> image,
                                     BlockJournalT* journal);

// The content checks of a block read from disk, shared by the readers and
// the full repair so that what a repair keeps is what a reader accepts.
// A damaged block is refused, never handed out: a reader that passed one
// on would answer its rows out of order, or lose the rest of the chain.
inline bool KnownClass(uint8_t cls) { return cls == kClassRows || cls == kClassBlob; }
// Why the rows in use of a class 0 block (`rows`, in block order) cannot be
// trusted, or null: times must ascend strictly and lie within Min..Max,
// which the walks trust to find where rows of a time are.
const char* RowsDamage(const BlockInfoT& h, std::span<const RowT> rows);
// BaseCorrupted naming the block at `at` and what is wrong with it.
cust_error::Error CorruptBlock(int64_t at, std::string_view what);

}  // namespace core
