/*
 * Builds a block's disk image from its fields in memory: the header, then rows or record bytes,
 * then zeros. WriteRowBlockImage takes an image already encoded and picks the way it reaches the
 * block's place, going by Class and RowsMoved. Offset counts rows in one class and packs a
 * record's length and part in the other, so Class decides which helpers may read it. RowsDamage
 * and CorruptBlock serve the reading side.
 */
#include "core/block_cache/row_block.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/block_cache/block_journal.h"
#include "core/types/block_io.h"
#include "foundation/cust_error/errors.h"

namespace core {

std::shared_ptr<RowBlockT> RowBlockT::NewWriteBlock(int64_t id, int64_t rows_per_block) {
  auto b = std::make_shared<RowBlockT>();
  b->Id = id;
  b->Size = rows_per_block;
  b->Rows.resize(static_cast<size_t>(std::max<int64_t>(rows_per_block, 0)));
  // The empty rows are already the whole payload, so there is nothing to load from disk.
  b->IsFull = true;
  return b;
}

void RowBlockT::Reset() {
  // With Size 0, RowsInUse gives 0, so rows left in the kept room stay out of use until SetHeader
  // sets a size.
  SetHeader(BlockInfoT{}, 0);  // a new block's header and size
  BlockOffset = 0;
  LastUpdate = 0;
  Blob.clear();
  IsFull = false;
  NeedUpdate = false;
  RowsMoved = false;
}

BlockInfoT RowBlockT::Header() const {
  return BlockInfoT{PreviewBlock, NextBlock, Min, Max, Offset, Id, Delete, Class};
}

void RowBlockT::SetHeader(const BlockInfoT& h, int64_t rows_per_block) {
  PreviewBlock = h.PreviewBlock;
  NextBlock = h.NextBlock;
  Min = h.Min;
  Max = h.Max;
  Offset = h.Offset;
  Id = h.Id;
  Delete = h.Delete;
  Class = h.Class;
  Size = rows_per_block;
}

int64_t RowBlockT::RowsInUse() const {
  return std::clamp<int64_t>(Offset, 0, std::min<int64_t>(Size, static_cast<int64_t>(Rows.size())));
}

bool RowBlockT::DamagedOffset() const { return Offset < 0 || Offset > Size; }

int64_t RowBlockT::BlobPartSize() const {
  const int64_t payload = Size * rowSize;
  if (payload <= 0) return 0;
  const int64_t length = BlobRecordLength(Offset);
  const int64_t part = BlobPart(Offset);
  // Strictly less, so a record that fills its last part counts as full: with a payload of 4000,
  // length 8000 part 2 gives 4000, not a remainder of 0, while length 10000 part 3 gives 2000.
  return length < part * payload ? length % payload : payload;
}

void RowBlockT::EncodeImage(std::span<uint8_t> image) const {
  EncodeBlockInfo(Header(), image);
  // The image must hold at least the header, or this unsigned subtraction wraps around.
  const size_t room = image.size() - static_cast<size_t>(blockInfoSize);
  size_t used = 0;
  if (Class == kClassRows) {
    const auto n = std::min(static_cast<size_t>(RowsInUse()), room / rowSize);
    EncodeRows(std::span<const RowT>(Rows.data(), n), image);
    used = n * rowSize;
  } else if (!Blob.empty()) {
    used = std::min(Blob.size(), room);
    std::memcpy(image.data() + blockInfoSize, Blob.data(), used);
  }
  // Images are reused buffers: the unused room would carry whatever block
  // was encoded there before, perhaps of another base.
  std::memset(image.data() + blockInfoSize + used, 0, room - used);
}

const char* RowsDamage(const BlockInfoT& h, std::span<const RowT> rows) {
  if (rows.empty()) return nullptr;
  // Checking the two ends is enough, because the loop below proves that the times between them
  // ascend.
  if (rows.front().Time < h.Min || rows.back().Time > h.Max) return "row times outside its bounds";
  for (size_t i = 1; i < rows.size(); ++i) {
    if (rows[i].Time <= rows[i - 1].Time) return "row times out of order";
  }
  return nullptr;
}

cust_error::Error WriteRowBlockImage(FS& fs, RowBlockT& b, std::span<const uint8_t> image,
                                     BlockJournalT* journal) {
  cust_error::Error err;
  if (b.Class != kClassRows) {
    err = fs.WriteAt(image, b.BlockOffset);
  } else if (!b.RowsMoved.load(std::memory_order_relaxed)) {
    err = WriteBlockImage(fs, b.BlockOffset, image);
  } else if (journal != nullptr) {
    err = journal->WriteInPlace(fs, b.BlockOffset, image);
  } else {
    err = fs.WriteAt(image, b.BlockOffset);
  }
  // A failed write keeps the flag, so the next try still treats the rows as moved.
  if (!err) b.RowsMoved.store(false, std::memory_order_relaxed);
  return err;
}

cust_error::Error CorruptBlock(int64_t at, std::string_view what) {
  return cust_error::Error::WithContext(cust_error::BaseCorrupted,
                                        "block " + std::to_string(at) + ": " + std::string(what));
}

}  // namespace core
