/*
 * Pins the block's size arithmetic and its exact bytes on disk. The first two tests feed header
 * values, damaged ones included, to the helpers that bound a payload; the last encodes one block
 * of each class and compares it with bytes written out by hand. A change in field order, width or
 * byte order therefore fails here.
 */
#include "core/block_cache/row_block.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace core {
namespace {

std::string Hex(std::span<const uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Length 8000 is the edge case: it divides evenly into two parts, so part 2 must be full rather
// than empty. Length 0 gives an empty part 1.
TEST(RowBlockBlobPartSize, LastPartHoldsTheRest) {
  struct Case {
    uint32_t length, part;
    int64_t want;
  };
  // 200 rows per block: 4000 payload bytes.
  for (const Case& c :
       {Case{10000, 1, 4000}, Case{10000, 2, 4000}, Case{10000, 3, 2000}, Case{8000, 1, 4000},
        Case{8000, 2, 4000}, Case{100, 1, 100}, Case{0, 1, 0}}) {
    RowBlockT b;
    b.Size = 200;
    b.Class = kClassBlob;
    b.Offset = PackBlobOffset(c.length, c.part);
    EXPECT_EQ(b.BlobPartSize(), c.want) << c.length << " part " << c.part;
  }
}

TEST(RowBlockRowsInUse, StaysWithinTheBlock) {
  struct Case {
    int64_t offset, want;
    bool damaged;
  };
  // Offset 4 fills the block and is still sound; 5 and -1 are the first values outside on either
  // side.
  for (const Case& c : {Case{0, 0, false}, Case{3, 3, false}, Case{4, 4, false}, Case{5, 4, true},
                        Case{-1, 0, true}}) {
    auto b = RowBlockT::NewWriteBlock(7, 4);
    b->Offset = c.offset;
    EXPECT_EQ(b->RowsInUse(), c.want) << c.offset;
    EXPECT_EQ(b->DamagedOffset(), c.damaged) << c.offset;
  }
}

TEST(RowBlockEncodeImage, GoldenBytes) {
  // Two rows per block: 90-byte blocks.
  auto b = RowBlockT::NewWriteBlock(0x0102, 2);
  b->PreviewBlock = -1;
  b->NextBlock = 180;
  b->Min = b->Max = 0x10;
  b->Offset = 1;
  b->Rows[0] = RowT{0x10, {1, 2, 3, 4, 5, 6, 7, 8}, {9, 10, 11, 12}};
  b->Rows[1] = RowT{0x20, {0xee}, {0xee}};  // not in use: zeros, like the buffer's old bytes
  // A nonzero fill, so that a byte EncodeImage fails to write shows up in the comparison.
  std::vector<uint8_t> image(BlockSize(2), 0xaa);
  b->EncodeImage(image);
  // The header takes 50 bytes and the one row in use 20, which leaves 20 zeroed bytes, or 40 hex
  // digits.
  EXPECT_EQ(Hex(image),
            "ffffffffffffffff"
            "00000000000000b4"
            "0000000000000010"
            "0000000000000010"
            "0000000000000001"
            "0000000000000102"
            "0000"
            "0000000000000010"
            "0102030405060708"
            "090a0b0c" +
                std::string(40, '0'));

  RowBlockT blob;
  blob.Size = 2;
  blob.Class = kClassBlob;
  blob.Id = 3;
  blob.Min = 5;
  blob.Max = kNoBlock;
  blob.Offset = PackBlobOffset(3, 1);
  blob.Blob = {0xde, 0xad, 0xbf};
  std::fill(image.begin(), image.end(), 0xaa);
  blob.EncodeImage(image);
  // The 50 header bytes and four of payload: the three record bytes and the first zero after them.
  // The packed Offset shows length 3 in its high half and part 1 in its low half.
  EXPECT_EQ(Hex(std::span<const uint8_t>(image).first(54)),
            "ffffffffffffffff"
            "ffffffffffffffff"
            "0000000000000005"
            "ffffffffffffffff"
            "0000000300000001"
            "0000000000000003"
            "0001"
            "deadbf00");
}

}  // namespace
}  // namespace core
