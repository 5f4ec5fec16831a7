/*
 * Moves info blocks, block headers and whole block images between memory and an FS, using the
 * codecs of block_layout for the bytes. Full blocks are built in a buffer and written at once,
 * while single fields are patched in place as one big-endian word. Storage errors are returned to
 * the caller unchanged.
 */
#include "core/types/block_io.h"

#include <array>
#include <vector>

#include "foundation/cust_error/errors.h"
#include "foundation/util/big_endian.h"

namespace core {

cust_error::Error ReadInfoBlock(FS& fs, int64_t rows_per_block, InfoBlockT* out) {
  const int64_t size = BlockSize(rows_per_block);
  // Checked before the buffer is sized, since a negative size would turn into a huge size_t. One
  // row gives 20 + 50 = 70 bytes, enough for the 64 that DecodeInfoBlock needs.
  if (rows_per_block <= 0 || size < kInfoFieldsSize) return cust_error::BaseCorrupted;
  // Opening path only: one block-size buffer per open is fine.
  std::vector<uint8_t> block(static_cast<size_t>(size));
  // On a failed read `*out` keeps its old contents.
  if (cust_error::Error err = fs.ReadAt(block, 0)) return err;
  *out = DecodeInfoBlock(block);
  return CheckFormatVersion(out->version);
}

cust_error::Error WriteInfoBlock(FS& fs, const InfoBlockT& info) {
  // The length comes from `info.units`, not `info.size`: 200 rows give 4050 bytes. `units` must be
  // at least 1, or the buffer is too short for the fields.
  std::vector<uint8_t> block(static_cast<size_t>(BlockSize(static_cast<int64_t>(info.units))));
  EncodeInfoBlock(info, block);
  return fs.WriteAt(block, 0);
}

namespace {

cust_error::Error WriteWord(FS& fs, int64_t pos, int64_t v) {
  std::array<uint8_t, 8> word;
  util::PutI64(word.data(), v);
  return fs.WriteAt(word, pos);
}

}  // namespace

cust_error::Error WriteInfoVersion(FS& fs, int64_t v) { return WriteWord(fs, kInfoVersionAt, v); }

cust_error::Error WriteInfoSeriesOffset(FS& fs, int64_t offset) {
  return WriteWord(fs, kInfoSeriesOffsetAt, offset);
}

cust_error::Error WriteBlockInfo(FS& fs, int64_t offset, const BlockInfoT& h) {
  if (offset == 0) return cust_error::CoreInvalidDataPointer;
  std::array<uint8_t, blockInfoSize> buf;
  EncodeBlockInfo(h, buf);
  return fs.WriteAt(buf, offset);
}

cust_error::Error WriteBlockImage(FS& fs, int64_t offset, std::span<const uint8_t> image) {
  if (offset == 0) return cust_error::CoreInvalidDataPointer;
  const auto header = static_cast<size_t>(blockInfoSize);
  // With no payload there is nothing to put ahead of the header, so one write is enough.
  if (image.size() <= header) return fs.WriteAt(image, offset);
  // Two writes, in this order: one write may stop anywhere, in an order
  // of its own (a copy into a mapping).
  if (cust_error::Error err = fs.WriteAt(image.subspan(header), offset + blockInfoSize)) {
    return err;
  }
  return fs.WriteAt(image.first(header), offset);
}

cust_error::Error WriteNextLink(FS& fs, int64_t predecessor, int64_t next) {
  if (predecessor == 0 || predecessor == kNoBlock) return cust_error::CoreInvalidDataPointer;
  // NextBlock is the second word of the header, after the eight bytes of PreviewBlock.
  return WriteWord(fs, predecessor + 8, next);
}

}  // namespace core
