/*
 * Pins the stored bytes of the block formats. Info blocks, block headers, packed blob offsets and
 * rows are encoded into buffers, compared with hex text through FromHex, then mostly decoded and
 * compared with the source struct. The two checks complete one another: a round trip alone would
 * still pass if encoder and decoder shared a wrong field order. InsertVal is tested apart from the
 * bytes, on a row array and its header, which must stay in step.
 */
#include "core/types/block_layout.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "foundation/cust_error/errors.h"

namespace core {
namespace {

// Reads two digits at a time and steps over single spaces, so "01 00" gives {1, 0}. The bound i +
// 1 < size drops a lone digit at the end, and a space inside a pair would shift the reading.
std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

TEST(BlockLayout, Geometry) {
  // A block is a 50-byte header plus 20 bytes a row: 50 + 200 * 20 = 4050, and 50 + 20 = 70 for
  // one row.
  EXPECT_EQ(BlockSize(kDefaultRowsPerBlock), 4050);
  EXPECT_EQ(BlockSize(1), 70);
  struct Case {
    int64_t offset;
    // Being a multiple of the block size is not enough: 0 and -4050 divide evenly by 4050 and are
    // still refused.
    bool ok;
  } cases[] = {{0, false},    {4049, false}, {4050, true},
               {4051, false}, {8100, true},  {-4050, false}};
  for (const Case& c : cases) EXPECT_EQ(IsBlockOffset(c.offset, 4050), c.ok) << c.offset;
}

TEST(InfoBlock, GoldenBytesFor200Rows) {
  std::vector<uint8_t> block(BlockSize(200), 0xAA);  // stale pool bytes must be cleared
  EncodeInfoBlock(NewInfoBlock(200, kOrderBigEndian), block);
  // Eight big-endian words. The first is the format version, 3, and the third is the row count,
  // 0xc8 = 200.
  const std::vector<uint8_t> want = FromHex(
      "0000000000000003 0000000000000000 00000000000000c8 0000000000000000"
      "0000000000000008 0000000000000008 0000000000000004 0000000000000000");
  ASSERT_EQ(block.size(), 4050u);
  EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.begin() + 64), want);
  for (size_t i = 64; i < block.size(); ++i) ASSERT_EQ(block[i], 0) << i;

  InfoBlockT got = DecodeInfoBlock(block);
  EXPECT_EQ(got, NewInfoBlock(200, kOrderBigEndian));
  // The 64 bytes hold no 4050 (0xfd2), so the block size has to be derived when decoding.
  EXPECT_EQ(got.size, 4050u);
}

TEST(InfoBlock, SystemSeriesOffsetAndByteOrderRoundTrip) {
  InfoBlockT info = NewInfoBlock(3, kOrderLittleEndian);
  // With 3 rows a block takes 50 + 3 * 20 = 110 bytes, so 110 is the start of the second block.
  info.seriesOffset = 110;
  std::array<uint8_t, 110> block{};
  EncodeInfoBlock(info, block);
  // The low byte of a big-endian word is its last: byte 31 closes the fourth word, the byte order,
  // and byte 63 the eighth, the series offset. They stand there although the base itself is
  // little-endian, so that setting does not reach the info block's own words.
  EXPECT_EQ(block[31], 1);
  EXPECT_EQ(block[63], 110);
  EXPECT_EQ(DecodeInfoBlock(block), info);
}

TEST(FormatVersion, Table) {
  struct Case {
    uint64_t v;
    bool known;
    bool legacy_series;
    bool old_blobs;
  } cases[] = {{0, false, false, false}, {1, true, true, true},    {2, true, false, true},
               {3, true, false, false},  {4, false, false, false}, {~0ull, false, false, false}};
  for (const Case& c : cases) {
    const FormatVersionT* f = FindFormatVersion(c.v);
    ASSERT_EQ(f != nullptr, c.known) << c.v;
    // The lookup and the check must agree: a version without a table entry is the one reported as
    // BaseUnknownFormat.
    EXPECT_EQ(CheckFormatVersion(c.v) == cust_error::BaseUnknownFormat, !c.known) << c.v;
    if (!f) continue;
    EXPECT_EQ(f->LegacySeriesFile, c.legacy_series) << c.v;
    EXPECT_EQ(f->OldBlobLayout, c.old_blobs) << c.v;
  }
  // The version written to new bases must be the last table entry, so appending a format without
  // moving `version` on fails here.
  EXPECT_EQ(FindFormatVersion(version), &kFormatVersions[std::size(kFormatVersions) - 1]);
}

TEST(BlockInfo, GoldenBytes) {
  BlockInfoT h{.PreviewBlock = kNoBlock,
               .NextBlock = 8100,
               .Min = 0x0102030405060708,
               .Max = -2,
               .Offset = 200,
               .Id = 0x7fffffff01,
               .Delete = 1,
               .Class = kClassRows};
  // Left uninitialised: the comparison covers the 50 bytes, six words and two single bytes, so the
  // encoder has to write them without gaps.
  std::array<uint8_t, blockInfoSize> buf;
  EncodeBlockInfo(h, buf);
  const std::vector<uint8_t> want = FromHex(
      "ffffffffffffffff 0000000000001fa4 0102030405060708 fffffffffffffffe"
      "00000000000000c8 0000007fffffff01 01 00");
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.end()), want);
  EXPECT_EQ(DecodeBlockInfo(buf), h);
}

TEST(BlockInfo, RoundTrips) {
  const BlockInfoT empty;  // a block just allocated: no links, empty range
  const BlockInfoT blob{.PreviewBlock = 4050,
                        .NextBlock = kNoBlock,
                        .Min = -5,
                        .Max = 12150,
                        .Offset = PackBlobOffset(0xFFFFFFFFu, 7),
                        .Id = -1,
                        .Delete = 0,
                        .Class = kClassBlob};
  for (const BlockInfoT& h : {empty, blob}) {
    std::array<uint8_t, blockInfoSize> buf;
    EncodeBlockInfo(h, buf);
    EXPECT_EQ(DecodeBlockInfo(buf), h);
  }
  std::array<uint8_t, blockInfoSize> buf;
  EncodeBlockInfo(empty, buf);
  // Bytes 16 to 31 are Min and Max. An empty range has Min at the highest int64 and Max at the
  // lowest, so the first time compared with them becomes both ends.
  EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 16, buf.begin() + 32),
            FromHex("7fffffffffffffff 8000000000000000"));
  EXPECT_EQ(empty.Min, 9223372036854775807);
  // Written as a subtraction because 9223372036854775808 does not fit in int64_t before the minus
  // sign is applied.
  EXPECT_EQ(empty.Max, -9223372036854775807 - 1);
}

// The length takes the upper 32 bits of Offset and the part the lower 32: 4000 is 0xfa0, so part 2
// gives 00000fa000000002. Lengths from 0x80000000 up make the int64 negative and must still come
// back unsigned.
TEST(BlockInfo, BlobOffsetPacking) {
  struct Case {
    uint32_t length;
    uint32_t part;
    const char* hex;
  } cases[] = {{0, 1, "0000000000000001"},
               {4000, 2, "00000fa000000002"},
               {0xFFFFFFFFu, 0xFFFFFFFFu, "ffffffffffffffff"},  // the sign bit is the length's
               {0x80000000u, 1, "8000000000000001"}};
  for (const Case& c : cases) {
    int64_t off = PackBlobOffset(c.length, c.part);
    EXPECT_EQ(BlobRecordLength(off), c.length);
    EXPECT_EQ(BlobPart(off), c.part);
    std::array<uint8_t, blockInfoSize> buf;
    EncodeBlockInfo(BlockInfoT{.Offset = off, .Class = kClassBlob}, buf);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 32, buf.begin() + 40), FromHex(c.hex));
    EXPECT_EQ(DecodeBlockInfo(buf).Offset, off);
  }
}

// Fills a slot with one repeated byte, which suits tests of where a row lands; byte order within a
// slot needs distinct values, as in the golden test.
RowT Row(int64_t t, uint8_t v, uint8_t q = 0) {
  RowT r;
  r.Time = t;
  r.Val.fill(v);
  r.Q.fill(q);
  return r;
}

TEST(Rows, GoldenBytesAndUndefinedTail) {
  constexpr int64_t kRows = 2;
  std::vector<uint8_t> block(BlockSize(kRows), 0xEE);
  RowT r;
  r.Time = 0x1122334455667788;
  r.Val = {1, 2, 3, 4, 5, 6, 7, 8};
  r.Q = {9, 10, 11, 12};
  // The span holds one row while the block has room for two: the number of rows written comes from
  // the span, not from the block size.
  EncodeRows(std::span<const RowT>(&r, 1), block);
  // Header bytes and the unused second row are not touched.
  for (int i = 0; i < blockInfoSize; ++i) ASSERT_EQ(block[i], 0xEE);
  // Row 0 starts right after the 50-byte header. Time is stored big-endian, while value and
  // quality bytes are copied in the order given.
  EXPECT_EQ(std::vector<uint8_t>(block.begin() + 50, block.begin() + 70),
            FromHex("1122334455667788 0102030405060708 090a0b0c"));
  for (size_t i = 70; i < block.size(); ++i) ASSERT_EQ(block[i], 0xEE);
}

TEST(Rows, FullBlockEndsAtBlockEnd) {
  constexpr int64_t kRows = 3;
  std::vector<RowT> rows = {Row(-1, 1, 1), Row(2, 2, 2), Row(3, 0xff, 3)};
  std::vector<uint8_t> block(BlockSize(kRows), 0);
  EncodeRows(rows, block);
  EXPECT_EQ(block.back(), 3);
  // Four quality bytes end the row, so the fifth byte from the end is the last one of the value
  // slot.
  EXPECT_EQ(block[block.size() - 5], 0xff);
  std::vector<RowT> back(kRows);
  DecodeRows(block, back);
  EXPECT_EQ(back, rows);
}

TEST(InsertVal, OverwriteInsertAndRange) {
  std::vector<RowT> rows(5);
  BlockInfoT h;
  const std::array<uint8_t, 8> v{7, 7, 7, 7, 7, 7, 7, 7};
  const std::array<uint8_t, 4> q{1, 1, 1, 1};
  // InsertVal returns 0 for a new row and 1 when it overwrites the row of an equal time. In a
  // class of rows, h.Offset is the count of rows in use.
  for (int64_t t : {10, 20, 30}) EXPECT_EQ(InsertVal(rows, h, t, v, q), 0);
  EXPECT_EQ(h.Min, 10);
  EXPECT_EQ(h.Max, 30);
  EXPECT_EQ(h.Offset, 3);

  const std::array<uint8_t, 8> v2{2, 2, 2, 2, 2, 2, 2, 2};
  const std::array<uint8_t, 4> q2{3, 3, 3, 3};
  EXPECT_EQ(InsertVal(rows, h, 20, v2, q2), 1);
  EXPECT_EQ(h.Offset, 3);
  EXPECT_EQ(rows[1].Val, v2);
  EXPECT_EQ(rows[1].Q, q2);

  // 15 belongs between 10 and 20, so the rows of 20 and 30 move up one place, each with its value
  // and quality.
  EXPECT_EQ(InsertVal(rows, h, 15, v, q), 0);
  std::vector<int64_t> times;
  for (int i = 0; i < h.Offset; ++i) times.push_back(rows[i].Time);
  EXPECT_EQ(times, (std::vector<int64_t>{10, 15, 20, 30}));
  EXPECT_EQ(rows[2].Val, v2);  // the moved row keeps its value
  EXPECT_EQ(h.Max, 30);

  // Takes the fifth and last slot of `rows`; being earlier than the rest, it moves them up and
  // lowers Min.
  EXPECT_EQ(InsertVal(rows, h, 5, v, q), 0);
  EXPECT_EQ(h.Min, 5);
  EXPECT_EQ(rows[0].Time, 5);
  EXPECT_EQ(h.Offset, 5);
}

}  // namespace
}  // namespace core
