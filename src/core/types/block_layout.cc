/*
 * Converts info blocks, block headers and rows between structs and their stored bytes, and keeps
 * the rows of a block sorted by time. Each encoder has a decoder that uses the same fixed offsets,
 * so the two must change together. Sizes are checked only by asserts, so callers must pass buffers
 * that are large enough. FindRow and InsertVal work on decoded rows and rely on ascending times
 * for their binary search.
 */
#include "core/types/block_layout.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "foundation/cust_error/errors.h"
#include "foundation/util/big_endian.h"

namespace core {

const FormatVersionT* FindFormatVersion(uint64_t v) {
  for (const FormatVersionT& f : kFormatVersions) {
    // Points into the constant table, so the result stays valid and must not be freed.
    if (f.Version == v) return &f;
  }
  return nullptr;
}

cust_error::Error CheckFormatVersion(uint64_t v) {
  if (FindFormatVersion(v) == nullptr) return cust_error::BaseUnknownFormat;
  return {};
}

InfoBlockT NewInfoBlock(int64_t rows_per_block, uint64_t byte_order) {
  InfoBlockT info;
  info.version = version;
  info.units = static_cast<uint64_t>(rows_per_block);
  info.decode = byte_order;
  info.size = static_cast<uint64_t>(BlockSize(rows_per_block));
  return info;
}

void EncodeInfoBlock(const InfoBlockT& info, std::span<uint8_t> block) {
  assert(block.size() >= static_cast<size_t>(kInfoFieldsSize));
  // Has to come before the fields are written, or it would erase them. `size` is not stored;
  // DecodeInfoBlock works it out from `units`.
  std::fill(block.begin(), block.end(), uint8_t{0});
  uint8_t* p = block.data();
  util::PutU64(p + 0, info.version);
  util::PutU64(p + 8, info.typ);
  util::PutU64(p + 16, info.units);
  util::PutU64(p + 24, info.decode);
  util::PutU64(p + 32, info.timeSize);
  util::PutU64(p + 40, info.valSize);
  util::PutU64(p + 48, info.qSize);
  util::PutU64(p + 56, info.seriesOffset);
}

InfoBlockT DecodeInfoBlock(std::span<const uint8_t> block) {
  assert(block.size() >= static_cast<size_t>(kInfoFieldsSize));
  const uint8_t* p = block.data();
  InfoBlockT info;
  info.version = util::GetU64(p + 0);
  info.typ = util::GetU64(p + 8);
  info.units = util::GetU64(p + 16);
  info.decode = util::GetU64(p + 24);
  info.timeSize = util::GetU64(p + 32);
  info.valSize = util::GetU64(p + 40);
  info.qSize = util::GetU64(p + 48);
  info.seriesOffset = util::GetU64(p + 56);
  // Wraps for absurd row counts, as unsigned arithmetic does; the scans compare it.
  info.size = info.units * static_cast<uint64_t>(rowSize) + static_cast<uint64_t>(blockInfoSize);
  return info;
}

void EncodeBlockInfo(const BlockInfoT& h, std::span<uint8_t> out) {
  assert(out.size() >= static_cast<size_t>(blockInfoSize));
  uint8_t* p = out.data();
  util::PutI64(p + 0, h.PreviewBlock);
  util::PutI64(p + 8, h.NextBlock);
  util::PutI64(p + 16, h.Min);
  util::PutI64(p + 24, h.Max);
  util::PutI64(p + 32, h.Offset);
  util::PutI64(p + 40, h.Id);
  // Six words fill bytes 0 to 47, so the two single-byte fields bring the header to exactly 50.
  p[48] = h.Delete;
  p[49] = h.Class;
}

BlockInfoT DecodeBlockInfo(std::span<const uint8_t> in) {
  assert(in.size() >= static_cast<size_t>(blockInfoSize));
  const uint8_t* p = in.data();
  BlockInfoT h;
  h.PreviewBlock = util::GetI64(p + 0);
  h.NextBlock = util::GetI64(p + 8);
  h.Min = util::GetI64(p + 16);
  h.Max = util::GetI64(p + 24);
  h.Offset = util::GetI64(p + 32);
  h.Id = util::GetI64(p + 40);
  h.Delete = p[48];
  h.Class = p[49];
  return h;
}

void EncodeRows(std::span<const RowT> rows, std::span<uint8_t> block) {
  // subspan() needs at least this many bytes, so this is checked before PackRows can check the
  // room for the rows.
  assert(static_cast<size_t>(blockInfoSize) <= block.size());
  PackRows(rows, block.subspan(blockInfoSize));
}

void PackRows(std::span<const RowT> rows, std::span<uint8_t> out) {
  assert(rows.size() * rowSize <= out.size());
  uint8_t* p = out.data();
  for (const RowT& r : rows) {
    util::PutI64(p, r.Time);
    // Value and quality are copied as raw bytes; only the time is converted. Their byte order is a
    // matter for whoever fills the row.
    std::memcpy(p + 8, r.Val.data(), 8);
    std::memcpy(p + 16, r.Q.data(), 4);
    p += rowSize;
  }
}

void DecodeRows(std::span<const uint8_t> block, std::span<RowT> out) {
  // The length of `out` decides how many rows are read; the row count in the header is not
  // consulted.
  assert(static_cast<size_t>(blockInfoSize) + out.size() * rowSize <= block.size());
  const uint8_t* p = block.data() + blockInfoSize;
  for (RowT& r : out) {
    r.Time = util::GetI64(p);
    std::memcpy(r.Val.data(), p + 8, 8);
    std::memcpy(r.Q.data(), p + 16, 4);
    p += rowSize;
  }
}

namespace {

bool RowBefore(const RowT& r, int64_t t) { return r.Time < t; }

}  // namespace

RowT* FindRow(std::span<RowT> used, int64_t time) {
  auto it = std::lower_bound(used.begin(), used.end(), time, RowBefore);
  // The end is tested first, because lower_bound returns it when all times are smaller and it must
  // not be dereferenced.
  return it != used.end() && it->Time == time ? &*it : nullptr;
}

int InsertVal(std::span<RowT> rows, BlockInfoT& h, int64_t time, std::span<const uint8_t, 8> val,
              std::span<const uint8_t, 4> q) {
  const size_t used = static_cast<size_t>(h.Offset);
  // Searches only the rows in use, as the slots behind them hold no ordered times. `k` is the
  // first row not before `time`, which is both the place of an equal row and the place to insert.
  const auto k = static_cast<size_t>(
      std::lower_bound(rows.begin(), rows.begin() + used, time, RowBefore) - rows.begin());
  if (k < used && rows[k].Time == time) {
    ReplaceRow(rows[k], val, q);
    return 1;
  }
  // Only an added row needs a free slot; an overwrite has already returned, so it works in a full
  // block too.
  assert(used < rows.size());
  RowT row;
  row.Time = time;
  std::copy(val.begin(), val.end(), row.Val.begin());
  std::copy(q.begin(), q.end(), row.Q.begin());
  if (time < h.Max) {
    // Shifts from the back because source and target overlap. With times 10, 20, 40 and a new 30,
    // k is 2, so 40 moves to index 3 and 30 takes index 2.
    std::move_backward(rows.begin() + k, rows.begin() + used, rows.begin() + used + 1);
    rows[k] = row;
  } else {
    // A time at or past Max goes behind the last row without a shift. An empty block also comes
    // here, since no time is below its kEmptyMax.
    rows[used] = row;
    if (time > h.Max) h.Max = time;
  }
  // Tested for appended rows as well, because the first row of an empty block has to lower Min
  // from kEmptyMin.
  if (time < h.Min) h.Min = time;
  h.Offset++;
  return 0;
}

}  // namespace core
