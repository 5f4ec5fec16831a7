/*
 * Checks the block reads and writes against an in-memory storage, down to the bytes they leave
 * behind. The fixture gives its tests a fresh, empty MemoryFS with blocks of 200 rows, 4050 bytes
 * each, so block 0 ends where the first data block begins. The last test has its own storage,
 * wrapped in a FaultInjectionFS, and repeats one image write with every possible cut to show that
 * the header never gets ahead of its payload.
 */
#include "core/types/block_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/base_fs/fault_injection_fs.h"
#include "core/base_fs/memory_fs.h"
#include "foundation/cust_error/errors.h"
#include "foundation/util/big_endian.h"

namespace core {
namespace {

using cust_error::Is;

class BlockIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // gtest builds a new fixture object for each test, so the counter is static; it gives each
    // storage a path of its own.
    static std::atomic<int> n{0};
    fs_ = std::make_unique<MemoryFS>();
    ASSERT_FALSE(fs_->Init(BaseInterface{BlockSize(200), "/block-io-test-" + std::to_string(n++),
                                         "b", "mem_fs", 1 * MB}));
  }
  void TearDown() override { (void)fs_->Remove(); }

  std::vector<uint8_t> Read(int64_t pos, size_t n) {
    std::vector<uint8_t> buf(n);
    // A failed read is recorded but does not stop the test, and the caller then gets the buffer as
    // it stands.
    EXPECT_FALSE(fs_->ReadAt(buf, pos));
    return buf;
  }

  std::unique_ptr<MemoryFS> fs_;
};

TEST_F(BlockIoTest, InfoBlockWriteReadAndPatch) {
  ASSERT_FALSE(WriteInfoBlock(*fs_, NewInfoBlock(200, kOrderBigEndian)));
  EXPECT_EQ(*fs_->Stat(), 4050);
  // 4050 is the address of the first block after the info block. The two patches touch bytes 56 to
  // 63 and 0 to 7, so `units` must come back unchanged.
  ASSERT_FALSE(WriteInfoSeriesOffset(*fs_, 4050));
  ASSERT_FALSE(WriteInfoVersion(*fs_, 2));
  InfoBlockT info;
  ASSERT_FALSE(ReadInfoBlock(*fs_, 200, &info));
  EXPECT_EQ(info.version, 2u);
  EXPECT_EQ(info.units, 200u);
  EXPECT_EQ(info.seriesOffset, 4050u);
}

TEST_F(BlockIoTest, InfoBlockRefusals) {
  InfoBlockT info;
  // Shorter than one block: the storage's own end-of-data error.
  std::array<uint8_t, 64> head{};
  // The version is valid and all 64 field bytes are present, so only the missing rest of the
  // 4050-byte block can cause the error.
  util::PutU64(head.data(), 3);
  ASSERT_FALSE(fs_->WriteAt(head, 0));
  cust_error::Error err = ReadInfoBlock(*fs_, 200, &info);
  EXPECT_TRUE(Is(err, ErrOutOfMemory)) << err.Text();

  ASSERT_FALSE(WriteInfoBlock(*fs_, NewInfoBlock(200, kOrderBigEndian)));
  // The values just outside the readable versions 1 to 3.
  for (int64_t v : {0, 4}) {
    ASSERT_FALSE(WriteInfoVersion(*fs_, v));
    // Cleared each time, so the fields checked below come from this read and not from an earlier
    // one.
    info = InfoBlockT{};
    EXPECT_EQ(ReadInfoBlock(*fs_, 200, &info), cust_error::BaseUnknownFormat) << v;
    EXPECT_EQ(info.version, static_cast<uint64_t>(v));  // filled all the same
    EXPECT_EQ(info.units, 200u);
  }
  for (int64_t v : {1, 2, 3}) {
    ASSERT_FALSE(WriteInfoVersion(*fs_, v));
    EXPECT_FALSE(ReadInfoBlock(*fs_, 200, &info)) << v;
  }
}

TEST_F(BlockIoTest, HeaderWriteLeavesPayload) {
  // A non-zero fill makes stray bytes visible in the payload, which is 200 * 20 = 4000 bytes.
  std::vector<uint8_t> image(4050, 0x5A);
  ASSERT_FALSE(fs_->WriteAt(image, 4050));
  BlockInfoT h{.Offset = 3, .Id = 42};
  ASSERT_FALSE(WriteBlockInfo(*fs_, 4050, h));
  EXPECT_EQ(DecodeBlockInfo(Read(4050, blockInfoSize)), h);
  std::vector<uint8_t> payload = Read(4050 + blockInfoSize, 4000);
  EXPECT_EQ(payload, std::vector<uint8_t>(4000, 0x5A));

  ASSERT_FALSE(WriteNextLink(*fs_, 4050, 8100));
  h.NextBlock = 8100;
  EXPECT_EQ(DecodeBlockInfo(Read(4050, blockInfoSize)), h);
}

TEST_F(BlockIoTest, ZeroOrNoneAddressesWriteNothing) {
  EXPECT_EQ(WriteBlockInfo(*fs_, 0, BlockInfoT{}), cust_error::CoreInvalidDataPointer);
  EXPECT_EQ(WriteNextLink(*fs_, 0, 4050), cust_error::CoreInvalidDataPointer);
  EXPECT_EQ(WriteNextLink(*fs_, kNoBlock, 4050), cust_error::CoreInvalidDataPointer);
  EXPECT_EQ(WriteBlockImage(*fs_, 0, std::vector<uint8_t>(4050)),
            cust_error::CoreInvalidDataPointer);
  // The data space still has length 0, so none of the refused calls reached the storage.
  EXPECT_EQ(*fs_->Stat(), 0);
}

// A block image written over the block's older self, cut short at every
// byte as a killed process cuts a write (its first bytes arrive): the
// header on disk stays the old one until everything after it arrived, so it
// never counts a row, nor links a block, that is not whole on disk.
TEST(BlockImageWrite, CutAtEveryByteCountsOnlyRowsThatArrived) {
  constexpr int64_t kRows = 200;
  constexpr int64_t kAt = BlockSize(kRows);
  auto image = [](int64_t rows, int64_t next, int64_t blocks) {
    std::vector<uint8_t> out(static_cast<size_t>(blocks * kAt), 0);
    std::vector<RowT> r(static_cast<size_t>(rows));
    for (int64_t i = 0; i < rows; ++i) {
      r[static_cast<size_t>(i)].Time = i + 1;
      // The high bit keeps every value byte non-zero, so a row that did not arrive cannot pass for
      // a written one. Row i has the same bytes in every image, which matters for the comparison
      // of counted rows below.
      r[static_cast<size_t>(i)].Val.fill(static_cast<uint8_t>(0x80 | i));
      r[static_cast<size_t>(i)].Q.fill(0x7F);
    }
    EncodeBlockInfo({kNoBlock, next, 1, rows, rows, 9, 0, kClassRows}, out);
    EncodeRows(r, out);
    if (blocks > 1) {
      // The second block is empty and links back to the first, whose address is kAt.
      EncodeBlockInfo({kAt, kNoBlock, kEmptyMin, kEmptyMax, 0, 9, 0, kClassRows},
                      std::span<uint8_t>(out).subspan(static_cast<size_t>(kAt)));
    }
    return out;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> after;
  };
  const std::vector<uint8_t> before = image(3, kNoBlock, 1);
  const Case cases[] = {
      {"a write block saved with more rows", image(150, kNoBlock, 1)},
      {"a full block written with the new one behind it", image(kRows, 2 * kAt, 2)},
  };
  auto mem = std::make_unique<MemoryFS>();
  ASSERT_FALSE(mem->Init(BaseInterface{kAt, "/block-image-cut", "b", "mem_fs", 1 * MB}));
  FaultInjectionFS fs(std::move(mem));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BlockInfoT old_h = DecodeBlockInfo(before);
    const BlockInfoT new_h = DecodeBlockInfo(c.after);
    // The last round allows every byte, so it also covers the write that succeeds.
    for (size_t cut = 0; cut <= c.after.size(); ++cut) {
      SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
      // Drops what the previous round left. The setup goes through base() because that round's
      // plan is still set on `fs`.
      ASSERT_FALSE(fs.base().Truncate(kAt));
      ASSERT_FALSE(fs.base().WriteAt(before, kAt));
      // The new block's place, grown before it is written.
      ASSERT_FALSE(fs.base().Grow(3 * kAt));
      fs.SetPlan({.disk_full_after = static_cast<int64_t>(cut)});
      const cust_error::Error err = WriteBlockImage(fs, kAt, c.after);
      ASSERT_EQ(!err, cut == c.after.size()) << err.Text();
      std::vector<uint8_t> disk(c.after.size());
      ASSERT_FALSE(fs.ReadAt(disk, kAt));
      const BlockInfoT h = DecodeBlockInfo(disk);
      // The payload goes first, so the old header must survive while any of it is absent. For the
      // 4050-byte image that means cuts below 4000; from 4000 to 4049 the header itself is torn,
      // and at 4050 it is the new one.
      if (cut + blockInfoSize < c.after.size()) {
        EXPECT_EQ(h, old_h);
      }
      if (cut == c.after.size()) {
        EXPECT_EQ(h, new_h);
      }
      // Rows the header counts, as they are on disk, are the new ones.
      const auto counted =
          static_cast<size_t>(blockInfoSize + std::clamp<int64_t>(h.Offset, 0, kRows) * rowSize);
      // This holds even at cut 0: the old header counts three rows, and those are the same in both
      // images.
      EXPECT_TRUE(std::equal(disk.begin() + blockInfoSize, disk.begin() + counted,
                             c.after.begin() + blockInfoSize));
      // A torn link can be a mix of both values, such as 1fff on the way from -1 to 8100 (1fa4 in
      // hex); it is no multiple of 4050 and names no block. `disk` starts at address kAt, so index
      // kAt in it is the second block.
      if (h.NextBlock != kNoBlock && IsBlockOffset(h.NextBlock, kAt)) {
        EXPECT_EQ(DecodeBlockInfo(std::span<const uint8_t>(disk).subspan(kAt)),
                  DecodeBlockInfo(std::span<const uint8_t>(c.after).subspan(kAt)));
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace core
