// Byte layout of a base's data space: the info block (block 0), the 50-byte
// header of every other block and the rows of class 0 blocks. The codecs work
// on caller buffers and allocate nothing; every integer is big-endian.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>

#include "core/types/row.h"
#include "foundation/cust_error/error.h"

namespace core {

inline constexpr int64_t blockInfoSize = 50;
// In every block link and index field.
inline constexpr int64_t kNoBlock = -1;
// Time range of a block that holds no row yet, so that the first row sets both.
inline constexpr int64_t kEmptyMin = std::numeric_limits<int64_t>::max();
inline constexpr int64_t kEmptyMax = std::numeric_limits<int64_t>::min();
// Rows per block of a base whose record says 0.
inline constexpr int64_t kDefaultRowsPerBlock = 200;

// Block classes (byte 49 of the header).
inline constexpr uint8_t kClassRows = 0;
inline constexpr uint8_t kClassBlob = 1;

// Byte order of the value slots as the info block records it.
inline constexpr uint64_t kOrderBigEndian = 0;
inline constexpr uint64_t kOrderLittleEndian = 1;

inline constexpr int64_t BlockSize(int64_t rows_per_block) {
  return rows_per_block * rowSize + blockInfoSize;
}

// A data block's address: a positive multiple of the block size. Offset 0 is
// the info block and never a data block.
inline constexpr bool IsBlockOffset(int64_t offset, int64_t block_size) {
  return block_size > 0 && offset >= block_size && offset % block_size == 0;
}

// ---- Info block ----

inline constexpr uint64_t version = 3;
inline constexpr int64_t kInfoVersionAt = 0;
inline constexpr int64_t kInfoSeriesOffsetAt = 56;
// Bytes of the info block that carry fields; the rest of block 0 is zero.
inline constexpr int64_t kInfoFieldsSize = 64;

// What each stored format version needs from the opener before it is current.
struct FormatVersionT {
  uint64_t Version;
  bool LegacySeriesFile;  // the series catalogue lives in ".srd" beside the data
  bool OldBlobLayout;     // blob records must be rewritten to the current layout
};

inline constexpr FormatVersionT kFormatVersions[] = {
    {1, true, true},
    {2, false, true},
    {3, false, false},
};

// The entry of a readable version, or null for 0 and versions above the current.
const FormatVersionT* FindFormatVersion(uint64_t v);
// BaseUnknownFormat for a version without an entry.
cust_error::Error CheckFormatVersion(uint64_t v);

// Block 0 as read by the check and repair scans.
struct InfoBlockT {
  uint64_t version = 0;
  uint64_t typ = 0;
  uint64_t units = 0;   // rows per block
  uint64_t decode = 0;  // byte order of the value slots
  uint64_t timeSize = 8;
  uint64_t valSize = 8;
  uint64_t qSize = 4;
  uint64_t size = 0;  // units * 20 + 50; computed, not stored
  uint64_t seriesOffset = 0;

  bool operator==(const InfoBlockT&) const = default;
};

// The info block of a new base: current version, type 0, 8/8/4 field sizes,
// no system series yet.
InfoBlockT NewInfoBlock(int64_t rows_per_block, uint64_t byte_order);

// Writes the fields and zeros the rest of `block` (at least kInfoFieldsSize bytes).
void EncodeInfoBlock(const InfoBlockT& info, std::span<uint8_t> block);
// Reads the fields from the first kInfoFieldsSize bytes; `size` is computed.
InfoBlockT DecodeInfoBlock(std::span<const uint8_t> block);

// ---- Block header ----

struct BlockInfoT {
  int64_t PreviewBlock = kNoBlock;
  int64_t NextBlock = kNoBlock;
  int64_t Min = kEmptyMin;
  int64_t Max = kEmptyMax;  // class 1: a link to another block of the chain
  int64_t Offset = 0;       // class 0: rows in use; class 1: see PackBlobOffset
  int64_t Id = 0;
  uint8_t Delete = 0;  // 1 while listed in the free-block list
  uint8_t Class = kClassRows;

  bool operator==(const BlockInfoT&) const = default;
};

// A header of zeros: a place inside the data space that was reserved but
// never written (its writer stopped first). No block has one: a chain's
// first block links back to kNoBlock, every other one past the info block.
inline bool NeverWritten(const BlockInfoT& h) { return h == BlockInfoT{0, 0, 0, 0, 0, 0, 0, 0}; }

// Precondition: at least blockInfoSize bytes.
void EncodeBlockInfo(const BlockInfoT& h, std::span<uint8_t> out);
BlockInfoT DecodeBlockInfo(std::span<const uint8_t> in);

// Class 1 `Offset`: record length in the upper 32 bits, part number (from 1)
// in the lower 32.
inline constexpr int64_t PackBlobOffset(uint32_t record_length, uint32_t part) {
  return static_cast<int64_t>((static_cast<uint64_t>(record_length) << 32) | part);
}
inline constexpr uint32_t BlobRecordLength(int64_t offset) {
  return static_cast<uint32_t>(static_cast<uint64_t>(offset) >> 32);
}
inline constexpr uint32_t BlobPart(int64_t offset) {
  return static_cast<uint32_t>(static_cast<uint64_t>(offset) & 0xffffffffu);
}

// ---- Class 0 rows ----

// Writes rows[0..n) into the payload of `block` (a whole block image, header
// included) from byte 50; bytes after them are left as they were.
// Precondition: 50 + 20 * n <= block.size().
void EncodeRows(std::span<const RowT> rows, std::span<uint8_t> block);
// The same 20-byte row form from the first byte of `out`, as a slot answer
// carries rows. Precondition: 20 * n <= out.size().
void PackRows(std::span<const RowT> rows, std::span<uint8_t> out);
// Reads `out.size()` rows from the payload of `block`. Same precondition.
void DecodeRows(std::span<const uint8_t> block, std::span<RowT> out);

// The row of `time` among `used` (rows in use, ascending times), or null.
RowT* FindRow(std::span<RowT> used, int64_t time);
// A row written at the time of a stored row replaces it whole: the stored row
// takes the new value and the new quality, on every path of a write.
inline void ReplaceRow(RowT& stored, std::span<const uint8_t, 8> val,
                       std::span<const uint8_t, 4> q) {
  std::copy(val.begin(), val.end(), stored.Val.begin());
  std::copy(q.begin(), q.end(), stored.Q.begin());
}

// Inserts a row into the rows in use (h.Offset of them, ascending times) of a
// class 0 block and keeps Min, Max and Offset. Returns 1 when a row of that
// time was overwritten (value and quality), 0 when one was added.
// Precondition: h.Offset < rows.size() or the time is already present.
int InsertVal(std::span<RowT> rows, BlockInfoT& h, int64_t time, std::span<const uint8_t, 8> val,
              std::span<const uint8_t, 4> q);

}  // namespace core
